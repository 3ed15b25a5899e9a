// An MBOX file split into its messages, one at a time, without reading the
// file whole: it is read in large blocks, and a line longer than a block
// (1 MiB) is taken in pieces, of which only the first is a line's start.
//
// A message starts at a "From " line at the start of the file or after an
// empty line that reads as a postmark (it holds a time, "12:34"), so an
// unescaped "From " line in a body ("From here on...") stays in the body.
// Lines of ">From ", ">>From " and so on lose one ">" (mboxrd; an mboxo
// file's escapes come back the same way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pst::mail {

// Whether `line` (without its line end) is a postmark: "From ", a sender,
// and a time somewhere after it.
[[nodiscard]] bool is_postmark(std::string_view line) noexcept;

class MboxReader {
 public:
  // A message longer than `max_message` bytes is cut there (and `cut` says so).
  explicit MboxReader(std::istream& in, std::size_t max_message = std::size_t{256} << 20);

  // Whether the input starts with a postmark (empty lines before it allowed).
  [[nodiscard]] bool is_mbox();

  struct Message {
    std::string postmark;  // the "From " line without its line end
    std::string text;      // the message, unescaped, with its own line ends
    bool cut = false;
  };
  // The next message; none at the end of the input.
  [[nodiscard]] std::optional<Message> next();

 private:
  // The next line with its line end into `line_` (or the next piece of a
  // long one); false past the input's end.
  bool read_line();
  // More of the input after what is unread; false once it is all read.
  bool fill();

  std::istream& in_;
  std::size_t max_message_;
  std::unique_ptr<char[]> buffer_;  // left uninitialised: what is read fills it
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet taken
  std::size_t end_ = 0;
  std::string_view line_;    // in `buffer_`, valid until the next `read_line` once taken
  bool line_starts_ = true;  // `line_` is a line's start, not a later piece of it
  bool next_starts_ = true;
  bool have_line_ = false;
  bool input_ended_ = false;
  bool started_ = false;
};

}  // namespace pst::mail

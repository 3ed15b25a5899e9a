// An MBOX file split into its messages, one at a time, without reading the
// file whole.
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
  bool read_line();

  std::istream& in_;
  std::size_t max_message_;
  std::string line_;
  bool have_line_ = false;
  bool started_ = false;
};

}  // namespace pst::mail

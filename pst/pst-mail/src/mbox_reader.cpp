#include "pst/mail/mbox_reader.h"

#include <algorithm>
#include <cstring>

namespace pst::mail {
namespace {

// A line of this length or more is taken in pieces of it, so that what is
// held of the input stays bounded however it is laid out.
constexpr std::size_t kLongLine = std::size_t{1} << 20;
// The first read; the buffer doubles up to kLongLine only for long lines.
constexpr std::size_t kFirstRead = std::size_t{64} << 10;

// The line without its line end.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_blank(std::string_view line) { return without_cr(line).empty(); }

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_postmark(std::string_view line) noexcept {
  line = without_cr(line);
  if (line.substr(0, 5) != "From ") return false;
  const std::size_t sender_end = line.find(' ', 5);
  if (sender_end == std::string_view::npos || sender_end == 5) return false;
  for (std::size_t i = sender_end + 1; i + 3 < line.size(); ++i) {
    if (digit(line[i]) && line[i + 1] == ':' && digit(line[i + 2]) && digit(line[i + 3])) return true;
  }
  return false;
}

MboxReader::MboxReader(std::istream& in, std::size_t max_message) : in_(in), max_message_(max_message) {}

bool MboxReader::fill() {
  if (input_ended_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    const std::size_t capacity = std::clamp(capacity_ * 2, kFirstRead, kLongLine);
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > 0) std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ = capacity;
  }
  const std::size_t wanted = capacity_ - end_;
  in_.read(buffer_.get() + end_, static_cast<std::streamsize>(wanted));
  const auto got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  input_ended_ = got < wanted;
  return true;
}

bool MboxReader::read_line() {
  if (have_line_) return true;
  for (;;) {
    const char* from = buffer_.get() + begin_;
    const std::size_t unread = end_ - begin_;
    std::size_t length = 0;
    if (const void* at = unread ? std::memchr(from, '\n', unread) : nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(at) - from) + 1;
    } else if (unread >= kLongLine || (input_ended_ && unread > 0)) {
      length = unread;
    } else if (fill()) {
      continue;
    } else {
      return false;
    }
    line_ = std::string_view(from, length);
    begin_ += length;
    line_starts_ = next_starts_;
    next_starts_ = line_.back() == '\n';
    have_line_ = true;
    return true;
  }
}

bool MboxReader::is_mbox() {
  while (read_line()) {
    if (!is_blank(line_)) return is_postmark(line_);
    have_line_ = false;
  }
  return false;
}

std::optional<MboxReader::Message> MboxReader::next() {
  if (!started_) {
    if (!is_mbox()) return std::nullopt;
    started_ = true;
  }
  if (!read_line()) return std::nullopt;
  Message message;
  message.postmark = std::string(without_cr(line_));
  have_line_ = false;
  // The rest of a postmark longer than a piece is no part of the message.
  while (!next_starts_ && read_line()) have_line_ = false;
  bool after_blank = false;
  std::size_t line_at = 0;  // where the line being read starts in the text
  bool leaving_out = false;
  while (read_line()) {
    if (after_blank && is_postmark(line_)) break;
    have_line_ = false;
    // The last piece of a long line may be its line end alone.
    after_blank = line_starts_ && is_blank(line_);
    std::string_view line = line_;
    if (line_starts_ && !line.empty() && line[0] == '>') {
      std::size_t quotes = 0;
      while (quotes < line.size() && line[quotes] == '>') ++quotes;
      if (line.substr(quotes, 5) == "From ") line.remove_prefix(1);
    }
    // A line that does not fit is left out whole, even one taken in pieces.
    if (line_starts_) {
      line_at = message.text.size();
      leaving_out = false;
    } else if (leaving_out) {
      continue;
    }
    if (message.text.size() + line.size() > max_message_) {
      message.text.resize(line_at);
      message.cut = true;
      leaving_out = true;
      continue;
    }
    message.text.append(line);
  }
  // The empty line before the next postmark belongs to the file, not the message.
  if (!message.text.empty() && message.text.back() == '\n') {
    std::string_view text = message.text;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\n') message.text.resize(text.size());
  }
  // Grown by appending, a large message's text may hold up to twice its
  // length, and it is kept until the message is read.
  if (message.text.capacity() - message.text.size() > (std::size_t{1} << 20)) message.text.shrink_to_fit();
  return message;
}

}  // namespace pst::mail

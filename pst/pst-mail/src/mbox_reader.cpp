#include "pst/mail/mbox_reader.h"

namespace pst::mail {
namespace {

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

bool MboxReader::read_line() {
  if (have_line_) return true;
  line_.clear();
  if (!std::getline(in_, line_)) {
    if (line_.empty()) return false;
  } else if (!in_.eof()) {
    line_.push_back('\n');
  }
  have_line_ = true;
  return true;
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
  bool after_blank = false;
  while (read_line()) {
    if (after_blank && is_postmark(line_)) break;
    have_line_ = false;
    after_blank = is_blank(line_);
    std::string_view line = line_;
    std::size_t quotes = 0;
    while (quotes < line.size() && line[quotes] == '>') ++quotes;
    if (quotes > 0 && line.substr(quotes, 5) == "From ") line.remove_prefix(1);
    if (message.text.size() + line.size() > max_message_) {
      message.cut = true;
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

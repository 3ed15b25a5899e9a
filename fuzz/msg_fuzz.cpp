// The MSG reader over any bytes; what it reads is written as an MSG again
// and must read back with the same recipients, attachments and OLE objects,
// since a file we write is always one we read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pst/mail/msg_reader.h"
#include "pst/mail/msg_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = pst::mail::read_msg(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  auto again = pst::mail::read_msg(pst::mail::write_msg(*message));
  if (!again || again->recipients.size() != message->recipients.size() ||
      again->attachments.size() != message->attachments.size()) {
    std::abort();
  }
  // An OLE object is written as its storage and read as one again.
  for (std::size_t i = 0; i < message->attachments.size(); ++i) {
    if (message->attachments[i].object.empty() != again->attachments[i].object.empty()) std::abort();
  }
  return 0;
}

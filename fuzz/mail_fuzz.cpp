// The EML and MBOX readers over any bytes: the input read as one message,
// then split as an MBOX with every message read. Never a crash, a hang or
// memory past the input's few multiples.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "pst/mail/eml_reader.h"
#include "pst/mail/mbox_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)pst::mail::read_eml(input);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  pst::mail::MboxReader reader(in, 1 << 20);
  while (auto message = reader.next()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message->text.data());
    (void)pst::mail::read_eml(std::span<const std::uint8_t>(bytes, message->text.size()));
  }
  return 0;
}

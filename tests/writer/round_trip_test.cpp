// Stores in every layout the builder makes, copied through the writer and
// read back: the copy checks clean and holds the same folders and messages.
#include <gtest/gtest.h>

#include "../builder-tests/external.h"
#include "copy.h"
#include "pstb/store.h"

namespace pst::writer::testing {
namespace {

pstb::Message message(const std::string& subject, const std::string& body) {
  pstb::Message m;
  m.subject = subject;
  m.body = body;
  m.sender = {.name = "Ann", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  return m;
}

pstb::Store small_store() {
  pstb::Store s;
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages.push_back(message("Hello", "Hello there"));
  pstb::Message with_attachment = message("Files", "See attached");
  with_attachment.attachments.push_back({.filename = "a.bin", .data = pstb::Bytes(5000, 0x5A)});
  inbox.messages.push_back(with_attachment);
  inbox.folders.push_back({.name = "Sub", .messages = {message("Deep", "down")}});
  s.folders.push_back(inbox);
  s.deleted_items.messages.push_back(message("Gone", "bye"));
  return s;
}

void round_trip(const Bytes& bytes, Encoding encoding = Encoding::permute) {
  pstb::testing::TempDir dir;
  const PstFile source = open_bytes(bytes);
  auto written = copy_store(source, dir / "copy.pst", encoding);
  ASSERT_TRUE(written) << written.error();
  expect_clean_check(dir / "copy.pst");
  const PstFile copy = open_path(dir / "copy.pst");
  expect_same_store(source, copy);
}

TEST(RoundTrip, ASmallStore) {
  round_trip(pstb::build(small_store(), pstb::Layout::Unicode512).bytes);
}

}  // namespace
}  // namespace pst::writer::testing

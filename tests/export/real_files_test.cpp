// The real sample files: every message of every PST and OST exports and
// every folder lists, and what we export agrees with what pffexport (an
// independent reader) extracts from the same file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "pffexport.h"
#include "pst/export/message/address.h"
#include "pst/export/message/export.h"
#include "pst/format/messaging/nids.h"
#include "pst/view/listing.h"
#include "store_fixture.h"

namespace pst {
namespace {

namespace fs = std::filesystem;

// A missing directory adds no files instead of throwing. Sorting gives the tests a stable order,
// since directory order is unspecified.
std::vector<fs::path> real_files() {
  std::vector<fs::path> files;
  for (const char* kind : {"pst", "ost"}) {
    const fs::path dir = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / kind;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// GoogleTest allows only letters, digits and underscores here and needs unique names, so the
// extension is kept: "a-b.pst" becomes "a_b_pst". A file must have an extension, because substr(1)
// throws on an empty one.
std::string name_of(const ::testing::TestParamInfo<fs::path>& info) {
  std::string name = info.param.stem().string() + "_" + info.param.extension().string().substr(1);
  // The cast matters for bytes above 0x7F, which may be negative as char and are then undefined
  // for isalnum.
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RealFile : public ::testing::TestWithParam<fs::path> {};

TEST_P(RealFile, EveryFolderListsAndEveryMessageExports) {
  auto store = testing::open_store(GetParam());
  ASSERT_TRUE(store);
  std::size_t listed = 0;
  std::vector<std::uint32_t> folders;
  for (const auto& [nid, search] : store->folder_map) folders.push_back(nid);
  for (const std::uint32_t folder : folders) {
    auto page = list_folder_messages(*store, folder, 0, std::numeric_limits<std::uint64_t>::max(), "e");
    ASSERT_TRUE(page) << page.error();
    listed += page->total;
  }
  std::size_t exported = 0;
  for (const NodeEntry& node : store->file.nodes()) {
    // Walks the file's nodes rather than the folders, so messages that no folder lists are
    // exported too.
    if (nid_type(node.nid) != kNidTypeNormalMessage) continue;
    auto message = export_message(*store, node.nid);
    EXPECT_TRUE(message) << message.error();
    exported += message.has_value();
  }
  RecordProperty("messages", static_cast<int>(exported));
  // Not an equality, because a message node need not appear in any folder's listing.
  EXPECT_GE(exported, listed);
}

// pffexport's text for the types of a recipient.
std::vector<MailAddress> recipients_of(const ExportedMessage& m, std::string_view type) {
  // Any type other than "CC" and "BCC", an empty one included, is looked up among the To
  // recipients.
  return type == "CC" ? m.cc : type == "BCC" ? m.bcc : m.to;
}

TEST_P(RealFile, AgreesWithPffexport) {
  // A directory per sample file keeps the tests apart when they run in parallel. The index 0 is a
  // filler that name_of does not read.
  const fs::path work = fs::temp_directory_path() / ("quellbox-pff-" + name_of({GetParam(), 0}));
  // Two runs: the plain bodies, and the HTML bodies where there are any.
  const auto pff = testing::run_pffexport(GetParam(), work / "text", "text");
  // The two runs need separate directories, as each run first deletes its own.
  const auto pff_html = testing::run_pffexport(GetParam(), work / "html", "html");
  if (!pff || !pff_html) GTEST_SKIP() << "pffexport is not available";
  auto store = testing::open_store(GetParam());
  ASSERT_TRUE(store);

  std::size_t compared = 0;
  for (const auto& [nid, item] : *pff) {
    SCOPED_TRACE(::testing::Message() << item.kind << " 0x" << std::hex << nid << " in " << item.dir);
    if (nid_type(nid) != kNidTypeNormalMessage) continue;
    auto ours = export_message(*store, nid);
    // Fatal, so the first message that fails to export ends the comparison for the whole file.
    ASSERT_TRUE(ours) << ours.error();
    ++compared;

    const auto header = [&headers = item.headers](const std::string& key) {
      const auto it = headers.find(key);
      return it == headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ours->subject, header("Subject"));
    // Both take the represented sender's name when the sender's own is absent.
    const std::string sender = header("Sender name");
    EXPECT_EQ(ours->from ? ours->from->name : "", sender.empty() ? header("Sent representing name") : sender);
    const std::string sender_email = header("Sender email address");
    // Addresses are compared only where pffexport's value is a plain one; other forms are passed
    // over, here and for the recipients.
    if (is_plain_address(sender_email) && ours->from) {
      EXPECT_EQ(ours->from->email, sender_email);
    }

    // Counts the recipients met per type, as pffexport has one list and we have three. For To A,
    // CC B, To C, the last is checked against to[1].
    std::map<std::string, std::size_t> seen;
    for (const testing::PffRecipient& r : item.recipients) {
      const auto list = recipients_of(*ours, r.type);
      const std::size_t i = seen[r.type]++;
      ASSERT_LT(i, list.size()) << r.type << " recipient " << r.name;
      EXPECT_EQ(list[i].name, r.name);
      if (is_plain_address(r.email)) {
        EXPECT_EQ(list[i].email, r.email);
      }
    }
    // The loop finds recipients we lack; the total finds those we have in excess.
    EXPECT_EQ(ours->to.size() + ours->cc.size() + ours->bcc.size(), item.recipients.size());
    // When pffexport gave up on an item, its attachments and bodies may be missing, so only the
    // headers and recipients count.
    if (!item.complete) continue;

    // Position in our attachments, which hold no embedded messages. For a.txt, an embedded message
    // and b.txt it ends at 2, and the embedded one must be matched by one PST-W502 note.
    std::size_t next = 0;
    std::size_t left_out = 0;
    for (const ExportNote& note : ours->notes) left_out += note.code == "PST-W502";
    std::size_t embedded = 0;
    for (const testing::PffAttachment& a : item.attachments) {
      if (a.embedded_message) {
        ++embedded;
        continue;
      }
      ASSERT_LT(next, ours->attachments.size()) << a.name;
      const ExportedAttachment& mine = ours->attachments[next++];
      // Where pffexport found no name, ours is not checked, only the size.
      if (!a.name.empty()) {
        EXPECT_EQ(mine.filename, a.name);
      }
      EXPECT_EQ(mine.data.size(), a.size) << a.name;
    }
    EXPECT_EQ(next, ours->attachments.size());
    EXPECT_EQ(embedded, left_out);

    if (item.body) {
      // An absent body of ours is equal to an empty Message.txt.
      EXPECT_EQ(ours->body.value_or(""), *item.body);
    }
    const auto html = pff_html->find(nid);
    // Both runs read the same file, so an item of the first must also be in the second.
    ASSERT_NE(html, pff_html->end());
    if (html->second.html) {
      ASSERT_TRUE(ours->html);
      EXPECT_EQ(bytes_text(ours->html->bytes), *html->second.html);
    } else {
      // Without HTML from pffexport, ours may be absent or present but empty.
      EXPECT_FALSE(ours->html && !ours->html->bytes.empty());
    }
  }
  RecordProperty("compared", static_cast<int>(compared));
  std::error_code ec;
  // The error code keeps a failed cleanup from throwing and so failing the test.
  fs::remove_all(work, ec);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFile, ::testing::ValuesIn(real_files()), name_of);

}  // namespace
}  // namespace pst

// TNEF (winmail.dat, as Outlook sends) read on import: its body, RTF,
// attachments and attached messages become the message's own, as Debian's
// `tnef` finds them; a stream that does not decode stays an attachment,
// with a note.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../builder-tests/external.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/tnef_reader.h"

namespace pst::mail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

const fs::path kFixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
const fs::path kTnefEml = kFixtures / "eml" / "tnefEml1.eml";
const fs::path kTnefWithMessage = kFixtures / "corpus" / "mail" / "15922da__Examples_Data_Email_tnefWithMsgInside.eml";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Attachment name -> bytes ("" for an attached message, whose subject follows ">").
std::map<std::string, Bytes> attachments_of(const MailMessage& m) {
  // A map keeps one entry per name, so two attachments with the same name end up as one, the later
  // winning. Tests that care about the count look at the message's own list.
  std::map<std::string, Bytes> out;
  for (const MailAttachment& a : m.attachments) {
    // A non-empty `embedded` is what tells an attached message from a file.
    if (!a.embedded.empty()) {
      // The ">" keeps a subject from meeting a file name in the map. An attached message without a
      // subject becomes plain ">".
      out[">" + text_of(a.embedded.front().properties, tag::kSubject).value_or("")] = {};
    } else {
      // A missing name or missing data still gives an entry, "?" or empty bytes, so the attachment
      // shows up in a failed comparison.
      out[text_of(a.properties, tag::kAttachLongFilename).value_or("?")] =
          binary_of(a.properties, tag::kAttachDataBinary).value_or(Bytes{});
    }
  }
  return out;
}

// Debian's `tnef` over the winmail.dat that Python's email package takes
// out of `eml` (or over `stream` as given): the files it writes, by name.
std::map<std::string, Bytes> tnef_files(const fs::path& work, const Bytes& stream) {
  // Creates `work` as well, so callers may pass a nested folder that does not exist yet. Keeping
  // the results in `out` keeps the input winmail.dat out of the listing below.
  fs::create_directories(work / "out");
  // The unnamed stream is closed at the end of this statement, so the bytes are on disk before the
  // tool is started.
  std::ofstream(work / "winmail.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  // The exit status is not looked at here. Callers assert that the names they need are in the map
  // instead.
  pstb::testing::run("tnef -f " + pstb::testing::shell_quoted((work / "winmail.dat").string()) + " -C " +
                     pstb::testing::shell_quoted((work / "out").string()) + " --save-body=body --overwrite");
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(work / "out")) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// Takes the first application/ms-tnef part of a multipart message, decoded. A message that is not
// multipart is itself the TNEF stream, so everything after the first blank line (CRLF CRLF) is
// taken as raw bytes. The result goes to w.dat, which does not clash with the winmail.dat that
// `tnef_files` may write into the same folder.
Bytes winmail_of(const fs::path& eml, const fs::path& work) {
  fs::create_directories(work);
  const auto run = pstb::testing::run(
      "/usr/bin/python3 -c " +
      pstb::testing::shell_quoted("import email,sys\nm=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                                  "d=[p.get_payload(decode=True) for p in m.walk() if p.get_content_type()=="
                                  "'application/ms-tnef']\nopen(sys.argv[2],'wb').write(d[0] if m.is_multipart() "
                                  "else open(sys.argv[1],'rb').read().split(b'\\r\\n\\r\\n',1)[1])") +
      " " + pstb::testing::shell_quoted(eml.string()) + " " + pstb::testing::shell_quoted((work / "w.dat").string()));
  // The ASSERT macros return without a value and so cannot be used in a function that returns
  // bytes. After a failed run the test goes on with whatever w.dat holds, or with empty bytes if
  // there is none.
  EXPECT_EQ(run.status, 0) << run.output;
  return read_file(work / "w.dat");
}

// A scratch folder for one test. The process id in its name keeps test programs running side by
// side apart, and the destructor removes it even when an ASSERT leaves the test early.
struct Work {
  fs::path path = fs::temp_directory_path() / ("qb-tnef-" + std::to_string(::getpid()));
  Work() { fs::create_directories(path); }
  ~Work() { fs::remove_all(path); }
};

TEST(Tnef, AnEmlsWinmailDatBecomesTheMessagesOwn) {
  auto m = read_eml(read_file(kTnefEml));
  ASSERT_TRUE(m) << m.error().to_string();
  // A stream that fails to decode leaves a note, so an empty list is part of the proof that it was
  // unpacked.
  EXPECT_TRUE(m->notes.empty());
  const auto mine = attachments_of(*m);
  EXPECT_FALSE(mine.contains("winmail.dat"));
  EXPECT_THAT(mine, ::testing::Contains(::testing::Key("1.jpg")));
  EXPECT_THAT(mine, ::testing::Contains(::testing::Key("image001.jpg")));
  // The subject ends in a space, and the key has to match it exactly.
  EXPECT_THAT(mine, ::testing::Contains(::testing::Key(">Embedded MSG ")));
  EXPECT_TRUE(binary_of(m->properties, tag::kRtfCompressed));
  EXPECT_TRUE(text_of(m->properties, tag::kBody));  // the MIME text part stays the plain body
  // The attached message must have its own attachments too, so the unpacking has to go down a
  // level.
  for (const MailAttachment& a : m->attachments) {
    if (a.embedded.empty()) continue;
    const auto inner = attachments_of(a.embedded.front());
    EXPECT_THAT(inner, ::testing::Contains(::testing::Key("image001.jpg")));
  }

  // The checks above need no tool and have already run. The skip leaves out only the comparison
  // with the tool's files.
  if (!pstb::testing::tool_available("tnef")) GTEST_SKIP() << "Debian's tnef is not installed";
  Work work;
  const auto theirs = tnef_files(work.path, winmail_of(kTnefEml, work.path));
  ASSERT_TRUE(theirs.contains("body.rtf")) << theirs.size();
  for (const char* name : {"1.jpg", "image001.jpg"}) {
    // Asserted first because `at` throws on a name that is not in the map.
    ASSERT_TRUE(theirs.contains(name)) << name;
    EXPECT_EQ(mine.at(name), theirs.at(name)) << name;
  }
}

TEST(Tnef, AWholeTnefMessageGivesItsHtmlAndItsAttachedMessage) {
  auto m = read_eml(read_file(kTnefWithMessage));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->notes.empty());
  // The HTML is stored as binary, not as text, so it is turned into a string before it is
  // searched.
  const auto html = binary_of(m->properties, tag::kHtml);
  ASSERT_TRUE(html);
  EXPECT_THAT(std::string(html->begin(), html->end()), HasSubstr("<html"));
  // These two are fatal because the next lines index the lists and take the front element.
  ASSERT_EQ(m->attachments.size(), 1u);
  ASSERT_EQ(m->attachments[0].embedded.size(), 1u);
  const MailMessage& inner = m->attachments[0].embedded.front();
  EXPECT_EQ(text_of(inner.properties, tag::kSubject), "case 2a");
  const auto inner_files = attachments_of(inner);
  ASSERT_TRUE(inner_files.contains("5e76ryjj.docx"));

  if (!pstb::testing::tool_available("tnef")) GTEST_SKIP() << "Debian's tnef is not installed";
  // `tnef` writes the attached message as it is stored (an IID, then its
  // own TNEF stream); it reads that stream the same way.
  Work work;
  const auto outer = tnef_files(work.path / "outer", winmail_of(kTnefWithMessage, work.path));
  ASSERT_TRUE(outer.contains("case 2a"));
  const Bytes& object = outer.at("case 2a");
  // The IID takes the first 16 bytes. This makes sure something is left behind it before the
  // iterator is moved past it.
  ASSERT_GT(object.size(), 16u);
  const auto theirs = tnef_files(work.path / "inner", Bytes(object.begin() + 16, object.end()));
  ASSERT_TRUE(theirs.contains("5e76ryjj.docx"));
  EXPECT_EQ(inner_files.at("5e76ryjj.docx"), theirs.at("5e76ryjj.docx"));
}

// A stream cut short, or not TNEF at all: the winmail.dat stays an
// attachment with its bytes, and a note says why.
TEST(Tnef, AStreamThatDoesNotDecodeStaysAnAttachment) {
  // A control: the same fixture, uncut, must still be read without an error.
  const Bytes whole = read_file(kTnefEml);
  auto good = read_eml(whole);
  ASSERT_TRUE(good);
  // The text ends with the blank line that closes the part's headers, so a payload appended to it
  // becomes the body of winmail.dat. The text/plain part is the message body and does not count as
  // an attachment.
  const std::string head =
      "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
      "--b\r\nContent-Type: application/ms-tnef; name=winmail.dat\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut after its signature", "eJ8+IgEGkAgABAAAAAAAAQABAAEHkAYACAAAAOQEAAAAAAAA6AABCIAHABgAAABJUE0u"},
      {"no signature", "SGVsbG8gd29ybGQ="},
  };
  for (const auto& [label, payload] : cases) {
    SCOPED_TRACE(label);
    const std::string text = head + payload + "\r\n--b--\r\n";
    auto m = read_eml(Bytes(text.begin(), text.end()));
    // A bad TNEF part is not a failure of the whole read: the message still arrives, and only the
    // note tells of it.
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(text_of(m->attachments[0].properties, tag::kAttachLongFilename), "winmail.dat");
    ASSERT_EQ(m->notes.size(), 1u);
    EXPECT_THAT(m->notes[0].message, HasSubstr("winmail.dat (TNEF) does not decode and is kept as an attachment"));
  }
}

}  // namespace
}  // namespace pst::mail

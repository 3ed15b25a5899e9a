// The reading pane through the command harness: a message's view, its
// attachments as base64, and saving one through the save dialog.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "viewer/attachments.h"
#include "viewer/encoding.h"
#include "viewer_store.h"

namespace quellbox::testing {
namespace {

using Request = test::DialogRequest;

// Binary mode keeps the bytes exact. A path that cannot be opened also gives "", so an empty
// result alone does not show that a file was written.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Encodes with the viewer's own encoder, so these comparisons check which bytes travel and not the
// base64 alphabet itself.
std::string base64(std::string_view text) {
  return viewer::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each test starts with its own harness and a freshly built store, already open in the viewer. The
// helpers return the reply unchecked, so that the same calls serve both the answers and the
// errors.
class Reading : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may take an open file
  // for granted.
  void SetUp() override { ASSERT_TRUE(view_open(h, file.path())); }

  // Looks up the nid by folder and by position in that folder, counted from 0, in the map of the
  // built file; no test hard-codes a real nid.
  std::uint32_t message(const std::string& folder, std::size_t i) const { return file.map().message(folder, i); }
  Reply view_message(std::uint32_t nid) { return h.call("view_message", Json{{"nid", nid}}); }
  Reply attachment(std::uint32_t nid, std::uint64_t index) {
    return h.call("view_attachment", Json{{"nid", nid}, {"index", index}});
  }
  Reply save(std::uint32_t nid, std::uint64_t index) {
    return h.call("view_save_attachment", Json{{"nid", nid}, {"index", index}});
  }

  Harness h;
  StoreFile file{viewer_store()};
};

TEST_F(Reading, HtmlInAWindowsCodePageTravelsAsItsStoredBytes) {
  auto view = view_message(message("Bodies", 0));
  ASSERT_TRUE(view) << view.error();
  // The subject arrives as UTF-8, where é is C3 A9. The HTML keeps the single byte E9 of
  // windows-1252, and `html_charset` tells the page how to decode it.
  EXPECT_EQ((*view)["subject"], "Caf\xC3\xA9 menu");
  EXPECT_EQ((*view)["html_base64"], base64("<p>Caf\xE9</p>"));
  EXPECT_EQ((*view)["html_charset"], "windows-1252");
  EXPECT_EQ((*view)["body"], nullptr);
  EXPECT_EQ((*view)["rtf_only"], false);
  EXPECT_EQ((*view)["date"], kMay2024 - kDay);
  EXPECT_EQ((*view)["from"].dump(), R"({"name":"Chef","email":"sender@example.com"})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : view->items()) keys.push_back(key);
  // The order counts too. The list is not alphabetical, so the answer has to keep its keys in the
  // order they were put in.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"nid", "class", "subject", "from", "to", "cc", "bcc", "date", "importance",
                                      "body", "html_base64", "html_charset", "rtf_only", "attachments", "notes"}));
}

// Its text shows as the body (what a reader of the RTF sees), and the RTF
// itself is the last attachment still.
TEST_F(Reading, AnRtfOnlyMessageOffersItsBodyAsMessageRtf) {
  const std::uint32_t nid = message("Bodies", 1);
  auto view = view_message(nid);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["rtf_only"], true);
  EXPECT_EQ((*view)["body"], "Hello rich");
  EXPECT_EQ((*view)["html_base64"], nullptr);
  const std::string rtf = "{\\rtf1\\ansi Hello rich}";
  // Two stored attachments at 0 and 1, then the RTF body at 2. Putting it last leaves the stored
  // ones' indexes as they are.
  ASSERT_EQ((*view)["attachments"].size(), 3u);
  // The size counts the raw RTF, 23 bytes here, and not the 32 characters of its base64.
  EXPECT_EQ((*view)["attachments"][2].dump(), R"({"index":2,"filename":"message.rtf","mime":"application/rtf",)"
                                              R"("content_id":null,"size":)" +
                                                  std::to_string(rtf.size()) + "}");
  EXPECT_EQ((*view)["notes"][0]["code"], "PST-W504");

  EXPECT_EQ(*attachment(nid, 0), base64("first attachment"));
  // An empty attachment is a success with an empty string, which the page can tell from the error
  // for a missing index.
  EXPECT_EQ(*attachment(nid, 1), "");
  EXPECT_EQ(*attachment(nid, 2), base64(rtf));
  char hex[16];
  // Errors print the nid in upper-case hex without leading zeros. A 32-bit nid has at most 8
  // digits, so the buffer has room to spare.
  std::snprintf(hex, sizeof hex, "%X", nid);
  // The valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(error_of(attachment(nid, 3)), "message 0x" + std::string(hex) + " has no attachment 3");
  // The largest 64-bit index must be refused and printed whole: cut to 32 bits it would read
  // 4294967295, and adding one to it would wrap to 0.
  EXPECT_EQ(error_of(attachment(nid, std::numeric_limits<std::uint64_t>::max())),
            "message 0x" + std::string(hex) + " has no attachment 18446744073709551615");
}

TEST_F(Reading, AnEmbeddedMessageIsLeftOutWithANote) {
  const std::uint32_t nid = message("Bodies", 2);
  auto view = view_message(nid);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ((*view)["attachments"].size(), 1u);
  EXPECT_EQ((*view)["attachments"][0]["filename"], "note.txt");
  // The `js` delimiter is needed because the text itself holds a parenthesis followed by a quote,
  // after R-22, which would end a plain raw string.
  EXPECT_EQ(
      (*view)["notes"].dump(),
      R"js([{"code":"PST-W502","message":"attachment Inner message not exported: an embedded message (not supported yet, R-22)"}])js");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", nid);
  // Indexes count the attachments offered, not those stored: with the embedded message left out,
  // only 0 is valid.
  EXPECT_EQ(error_of(attachment(nid, 1)), "message 0x" + std::string(hex) + " has no attachment 1");
}

TEST_F(Reading, NidsThatAreNoMessageOfTheFile) {
  const std::uint32_t folder = file.map().folder("Inbox");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", folder);
  // A folder's nid does exist in the file, but it is refused in the same words as one that is
  // absent.
  EXPECT_EQ(error_of(view_message(folder)), "no message 0x" + std::string(hex) + " in this file");
  EXPECT_EQ(error_of(view_message(0x7FFFFFE4)), "no message 0x7FFFFFE4 in this file");
  EXPECT_EQ(error_of(attachment(0x7FFFFFE4, 0)), "no message 0x7FFFFFE4 in this file");
  // The nid must be a JSON number; a string of digits is not converted. Only the start of the
  // error is checked, as the rest is detail on the argument.
  EXPECT_TRUE(error_of(h.call("view_message", Json{{"nid", "4"}})).starts_with("invalid args `nid`"));
  // 1.0 equals a whole number but is parsed as a floating one, and the index accepts integers
  // only.
  EXPECT_TRUE(error_of(h.call("view_attachment", commands::parse_payload(R"({"nid":4,"index":1.0})")))
                  .starts_with("invalid args `index`"));
}

TEST_F(Reading, SavesAnAttachmentWhereTheDialogSays) {
  TempDir downloads;
  // The dialog should start in this folder. The next test leaves it unset and expects no start
  // folder at all.
  h.desk.folders.downloads_dir = downloads.path();
  const std::uint32_t nid = message("Bodies", 1);
  const std::string target = downloads / "saved.txt";
  // The answer has to be scripted before the save, since a dialog without one counts as cancelled.
  h.desk.dialogs.answer_paths({target});
  auto saved = save(nid, 0);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, target);
  EXPECT_EQ(read_file(target), "first attachment");

  auto request = h.desk.dialogs.requests().back();
  EXPECT_EQ(request.kind, Request::Kind::save_file);
  EXPECT_EQ(request.save.start_folder, downloads.path());
  // The suggestion is only an offer: it holds the cleaned attachment name, while the bytes went to
  // the path the dialog returned.
  EXPECT_EQ(request.save.suggested_name, "a_b_c_.txt");
  EXPECT_EQ(request.save.filter, std::nullopt);

  // The RTF body, and an empty attachment written over the same file.
  h.desk.dialogs.answer_paths({target});
  ASSERT_TRUE(save(nid, 2));
  EXPECT_EQ(read_file(target), "{\\rtf1\\ansi Hello rich}");
  EXPECT_EQ(h.desk.dialogs.requests().back().save.suggested_name, "message.rtf");
  h.desk.dialogs.answer_paths({target});
  // The target still holds the 23 bytes of RTF. Saving zero bytes must truncate it; skipping the
  // write because there is nothing to write would leave the old content.
  ASSERT_TRUE(save(nid, 1));
  EXPECT_EQ(read_file(target), "");
}

TEST_F(Reading, ACancelledOrFailedSaveWritesNothing) {
  const std::uint32_t nid = message("Bodies", 1);
  // Cancelling is a success that answers JSON null, not an error; a real save answers the path.
  EXPECT_EQ(save(nid, 0)->dump(), "null");  // no answer scripted: cancelled
  EXPECT_EQ(h.desk.dialogs.requests().back().save.start_folder, std::nullopt);

  // A chosen address is not a local path, so the save ends like a cancelled one.
  h.desk.dialogs.answer({{ChosenItem::Kind::address, "sftp://host/a.txt"}});
  EXPECT_EQ(save(nid, 0)->dump(), "null");

  TempDir dir;
  // The parent folders do not exist and the save does not create them, so the system's own message
  // comes back behind the prefix.
  h.desk.dialogs.answer_paths({(dir.path() / "no" / "such" / "a.txt").string()});
  EXPECT_EQ(error_of(save(nid, 0)), "Could not save: No such file or directory");

  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", nid);
  // Counted here so that the last line can show that none of the refused calls below opened a
  // dialog: the index and the open file are checked before the user is asked.
  const std::size_t dialogs = h.desk.dialogs.requests().size();
  EXPECT_EQ(error_of(save(nid, 9)), "message 0x" + std::string(hex) + " has no attachment 9");
  ASSERT_TRUE(h.call("view_close"));
  EXPECT_EQ(error_of(save(nid, 0)), "No file is open in the viewer.");
  EXPECT_EQ(error_of(attachment(nid, 0)), "No file is open in the viewer.");
  EXPECT_EQ(error_of(view_message(nid)), "No file is open in the viewer.");
  EXPECT_EQ(h.desk.dialogs.requests().size(), dialogs);
}

// Lower-case hex of the SHA-256 digest. EVP_Digest sets `length` to 32, so the result has 64
// characters; the buffer is sized for the largest digest OpenSSL has.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    // The padding to two digits matters: a byte of 0x0a must give "0a", or the string would be
    // short and match nothing.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A file Outlook wrote: HTML in code page 20127, inline images with content
// IDs, embedded messages left out with notes, and an attachment saved byte
// for byte as readpst extracts it.
// Some writers list a table's columns in the order of their cells: the
// folder lists its messages and the message shows its recipients and
// attachments all the same.
TEST(ReadingColumnsOutOfOrder, ListsAndShowsTheMessage) {
  pstb::Message sent = mail("Minutes", "Ada", kMay2024);
  // Type 1 is expected under `to` and type 2 under `cc`, so a recipient type read from the wrong
  // column shows up as a name in the wrong list.
  sent.recipients = {{.address = {.name = "Charles", .address = "charles@example.org"}, .type = 1},
                     {.address = {.name = "Mary", .address = "mary@example.org"}, .type = 2}};
  sent.attachments.push_back({.filename = "notes.txt", .data = bytes_of("the notes\n"), .mime = "text/plain"});
  pstb::Store s;
  s.folders = {pstb::Folder{.name = "Sent Items", .messages = {sent}}};
  s.columns_in_cell_order = {0x0D, 0x0E, 0x0F, 0x11, 0x12};
  // Runs once for each page size, with a new file and harness each time; the trace names the
  // layout when a check fails.
  for (pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    SCOPED_TRACE(layout == pstb::Layout::Unicode512 ? "512-byte pages" : "4 KiB pages");
    const StoreFile file(s, layout);
    Harness h;
    ASSERT_TRUE(view_open(h, file.path()));
    auto page = view_page(h, file.map().folder("Sent Items"), 0, 10);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ((*page)["items"].size(), 1u);
    EXPECT_EQ((*page)["items"][0]["subject"], "Minutes");
    auto view = h.call("view_message", Json{{"nid", file.map().message("Sent Items")}});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["to"].dump(), R"([{"name":"Charles","email":"charles@example.org"}])");
    EXPECT_EQ((*view)["cc"].dump(), R"([{"name":"Mary","email":"mary@example.org"}])");
    ASSERT_EQ((*view)["attachments"].size(), 1u);
    EXPECT_EQ((*view)["attachments"][0]["filename"], "notes.txt");
  }
}

TEST(ReadingRealFiles, Outlook4Items) {
  const std::string path = QUELLBOX_SHARED_DIR "/fixtures/pst/outlook-4-items.pst";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared fixtures";
  Harness h;
  ASSERT_TRUE(view_open(h, path));
  // An empty query matches every listed row, and the limit of 100 leaves room for all 16.
  auto all = view_search(h, "", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["matched"], 16);

  // The search covers the whole file and also matches parts of a subject, so the folder and the
  // exact subject are compared again. The return type is spelled out because one return gives a
  // JSON value and the other an int.
  auto first_in_inbox = [&](const std::string& subject) -> std::uint32_t {
    auto found = view_search(h, subject);
    for (const auto& item : (*found)["items"]) {
      if (item["folder_name"] == "Inbox" && item["subject"] == subject) return item["nid"];
    }
    // ADD_FAILURE and not FAIL, which returns without a value and so cannot be used in a lambda
    // that returns one.
    ADD_FAILURE() << "no " << subject;
    return 0;
  };

  auto html = h.call("view_message", Json{{"nid", first_in_inbox("HTML body")}});
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ((*html)["html_charset"], "us-ascii");
  EXPECT_FALSE((*html)["html_base64"].get<std::string>().empty());
  ASSERT_EQ((*html)["attachments"].size(), 12u);
  // The content ID is what a `cid:` link in the HTML names, so it must come through unchanged for
  // inline images to be found.
  EXPECT_EQ((*html)["attachments"][0]["content_id"], "image001.png@01CC3097.BF0BAC70");

  auto embedded = h.call("view_message", Json{{"nid", first_in_inbox("this message contains embedded MSG")}});
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_TRUE((*embedded)["attachments"].empty());
  // Both embedded messages turn into notes, and the attachment list stays empty.
  ASSERT_EQ((*embedded)["notes"].size(), 2u);
  EXPECT_EQ((*embedded)["notes"][0]["message"],
            "attachment message 1 (2.23 KB) not exported: an embedded message (not supported yet, R-22)");

  TempDir out;
  const std::uint32_t with_images = first_in_inbox("Multiple attachments");
  h.desk.dialogs.answer_paths({out / "Sunset.jpg"});
  auto saved = h.call("view_save_attachment", Json{{"nid", with_images}, {"index", 1}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(h.desk.dialogs.requests().back().save.suggested_name, "Sunset.jpg");
  const std::string jpeg = read_file(out / "Sunset.jpg");
  // Size and digest pin the saved file byte for byte; the last check then holds the viewing
  // command to the same bytes.
  EXPECT_EQ(jpeg.size(), 71189u);
  EXPECT_EQ(sha256_hex(jpeg), "ea3b1238a38f72b330aac53364bd0a0481946b93fc757dde7314ce3319f1840e");
  EXPECT_EQ(*h.call("view_attachment", Json{{"nid", with_images}, {"index", 1}}), base64(jpeg));
}

TEST(SuggestedName, CleansAndFallsBackForBlankNames) {
  struct Case {
    const char* name;
    const char* suggested;
  };
  // Each forbidden character becomes one underscore: in "a/b:c?.txt" the slash, colon and question
  // mark give "a_b_c_.txt". Blank names, also one of only U+3000, fall back to "attachment". Tab
  // and U+0085 are white space too, but as control characters they turn into "_" and do not count
  // as blank. Outer spaces and letters beyond ASCII stay.
  for (const Case& c : {Case{"a/b:c?.txt", "a_b_c_.txt"}, Case{"q|r*.doc", "q_r_.doc"}, Case{"", "attachment"},
                        Case{"   ", "attachment"}, Case{"\xE3\x80\x80", "attachment"}, Case{" x ", " x "},
                        Case{"\t", "_"}, Case{"\xC2\x85", "_"}, Case{"\xC3\xA4\xC3\x9F", "\xC3\xA4\xC3\x9F"}}) {
    EXPECT_EQ(viewer::suggested_attachment_name(c.name), c.suggested) << c.name;
  }
}

}  // namespace
}  // namespace quellbox::testing

// Opening a file in the viewer and closing it: the answer, the password
// loop, the failures that keep the file open before, and the poisoned lock.
#include <filesystem>
#include <thread>

#include "viewer/open.h"
#include "viewer_store.h"

namespace quellbox::testing {
namespace {

// Names of the top level only, in the order of the answer; subfolders are not entered.
std::vector<std::string> top_names(const Answer& opened) {
  std::vector<std::string> names;
  for (const auto& folder : opened["folders"]) names.push_back(folder["name"].get<std::string>());
  return names;
}

// Searches one level, not the subfolders. The pointer leads into the given answer and is good only
// as long as that lives; null means no such name, so callers assert before they use it.
const Answer* find_folder(const Answer& folders, const std::string& name) {
  for (const auto& folder : folders) {
    if (folder["name"] == name) return &folder;
  }
  return nullptr;
}

// Leaves the viewer's lock poisoned, by letting an exception pass through a scope that holds it.
// The exception is caught here, so the test itself goes on.
void poison_open(Harness& h) {
  auto open = h.app.state<viewer::Open>();
  try {
    // The guard needs a name: a temporary would release the lock at the end of this line, before
    // the throw.
    auto held = open->lock();
    throw std::runtime_error("a viewer task failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(ViewOpen, AnswersTheStoreAndItsFolderTree) {
  Harness h;
  StoreFile file(viewer_store());
  auto opened = view_open(h, file.path());
  ASSERT_TRUE(opened) << opened.error();

  EXPECT_EQ((*opened)["store_name"], "Viewer test store");
  EXPECT_EQ((*opened)["size_bytes"], file.size());
  EXPECT_EQ((*opened)["wastebasket"], file.map().wastebasket);
  // Compared as a list, so the order of the folders is checked as well as their names.
  EXPECT_EQ(top_names(*opened), (std::vector<std::string>{"Bodies", "Deleted Items", "Found", "Inbox"}));

  const Answer* inbox = find_folder((*opened)["folders"], "Inbox");
  ASSERT_NE(inbox, nullptr);
  const std::uint32_t projects = file.map().folder("Inbox/Projects");
  // Comparing the whole dump also fixes the order of the keys and shows that there are no others.
  EXPECT_EQ((*inbox)["folders"].dump(), R"([{"nid":)" + std::to_string(projects) +
                                            R"(,"name":"Projects","count":2,"unread":0,"search":false,"folders":[]}])");
  // Inbox counts its own rows only; the 2 in Projects are reported on that folder.
  EXPECT_EQ((*inbox)["count"], 6);
  // The parentheses around the braced list keep its commas from splitting the macro's arguments.
  // The lambda is called on the spot to collect the keys in order.
  EXPECT_EQ(std::vector<std::string>({"nid", "name", "count", "unread", "search", "folders"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [key, value] : inbox->items()) keys.push_back(key);
    return keys;
  }());
  const Answer* found = find_folder((*opened)["folders"], "Found");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["search"], true);
  // In the PST format the low five bits of a nid give the node's type, and 3 is a search folder.
  EXPECT_EQ((*found)["nid"].get<std::uint32_t>() & 0x1F, 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : opened->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"store_name", "size_bytes", "wastebasket", "folders"}));
}

// The page asks for a password after PST-M008 or PST-M009 and opens again.
TEST(ViewOpen, WrongPasswordLoopEndsInAnOpenFile) {
  Harness h;
  pstb::Store store = viewer_store();
  store.password = "secret";
  StoreFile file(store);

  // Expected three times below: a password that is left out, null or empty counts as none given,
  // not as a wrong one.
  const std::string needed =
      "cannot open this file: PST-M008: the PST is password-protected: give its password to open it";
  EXPECT_EQ(error_of(view_open(h, file.path())), needed);
  EXPECT_EQ(error_of(h.call("view_open", Json{{"path", file.path()}, {"password", nullptr}})), needed);
  EXPECT_EQ(error_of(view_open(h, file.path(), "")), needed);
  // Only the case of the first letter differs, and that is enough for a mismatch.
  EXPECT_EQ(error_of(view_open(h, file.path(), "Secret")),
            "cannot open this file: PST-M009: the password does not match this PST");
  // The same harness opens the file now, so the refused tries before left nothing behind that
  // stands in the way.
  auto opened = view_open(h, file.path(), "secret");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["store_name"], "Viewer test store");
}

TEST(ViewOpen, AFailedOpenKeepsTheFileOpenBefore) {
  Harness h;
  StoreFile file(viewer_store());
  ASSERT_TRUE(view_open(h, file.path()));
  // A nid of the first file, used at the end to show that this file is still the one being served.
  const std::uint32_t inbox = file.map().folder("Inbox");

  const std::string missing = file.dir() / "missing.pst";
  EXPECT_EQ(error_of(view_open(h, missing)), "Cannot read the file: No such file or directory");
  // A directory exists, so it gets past the missing-file error and fails with the system's message
  // for reading one.
  EXPECT_EQ(error_of(view_open(h, file.dir().path().string())), "Cannot read the file: Is a directory");
  // Written without content: a file of zero bytes can be read but is too short for the signature,
  // so it fails as a PST and not as a read error.
  const std::string empty = file.dir().write("empty.pst");
  EXPECT_EQ(error_of(view_open(h, empty)), "cannot open this file: PST-H001: not a PST file (signature !BDN missing)");

  auto page = view_page(h, inbox, 0, 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["total"], 6);
}

TEST(ViewOpen, StoreFaultsEndTheOpenWithTheirCodes) {
  struct Case {
    const char* name;
    void (*change)(pstb::Store&);
    const char* error;
  };
  // Each case spoils one thing in an otherwise sound store, so the error can only come from that.
  // `change` is a plain function pointer, so these lambdas cannot capture anything.
  for (const Case& c : {
           Case{"pst without IPM subtree", [](pstb::Store& s) { s.drop = {0x35E0}; },
                "cannot open this file: PST-M002: node 0x21: required property 0x35E0 missing"},
           Case{"no finder", [](pstb::Store& s) { s.drop = {0x35E7}; },
                "cannot open this file: PST-M002: node 0x21: required property 0x35E7 missing"},
           Case{"record key of 15 bytes", [](pstb::Store& s) { s.extra.set(0x0FF9, 0x0102, pstb::Bytes(15, 7)); },
                "cannot open this file: PST-M003: node 0x21: property 0x0FF9: 15 bytes, expected 16"},
       }) {
    Harness h;
    pstb::Store store = viewer_store();
    // The change has to come before the StoreFile, which is built from the store.
    c.change(store);
    StoreFile file(store);
    EXPECT_EQ(error_of(view_open(h, file.path())), c.error) << c.name;
  }
}

TEST(ViewOpen, AnOstFindsItsFoldersByNameAndNeedsNoPassword) {
  Harness h;
  pstb::Store store = viewer_store();
  store.layout = pstb::StoreLayout::OstMailbox;
  store.file.client = pstb::Client::Ost;
  // Without entry IDs the folders have to be found by name, and the answer gives 0 as the
  // wastebasket.
  store.entry_ids = false;
  // The store does carry a password, but the open below gives none and still succeeds.
  store.password = "never asked";
  StoreFile file(store, pstb::Layout::Unicode4K, "offline.ost");
  auto opened = view_open(h, file.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["wastebasket"], 0);
  EXPECT_NE(find_folder((*opened)["folders"], "Inbox"), nullptr);
}

// The file is read before the lock is taken: a file that cannot be read is
// answered while another request holds `Open`; a sound one waits to swap.
TEST(ViewOpen, ReadsTheFileWithoutTheViewersLock) {
  Harness h;
  StoreFile file(viewer_store());
  auto open = h.app.state<viewer::Open>();
  // Declared outside the block because the request is sent under the lock and awaited after it is
  // released.
  Pending sound;
  {
    auto held = open->lock();
    // Answered while this test holds the lock. An open that took the lock before reading would
    // wait for it here and never return.
    EXPECT_EQ(error_of(view_open(h, file.dir() / "missing.pst")), "Cannot read the file: No such file or directory");
    EXPECT_TRUE(
        error_of(view_open(h, file.dir().write("junk.pst", "junk"))).starts_with("cannot open this file: PST-H001"));
    // Sent without waiting: a sound file gets as far as the swap, which needs the lock held here.
    sound = h.send("view_open", Json{{"path", file.path()}});
    // Gives the open time to answer too early, if it were going to. A slow machine cannot make the
    // check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(sound.answered());
    EXPECT_FALSE(held->has_value());
  }
  // Waits only after the block has released the lock; inside it, the open could never finish.
  auto opened = h.wait(sound);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(open->lock()->has_value());
}

TEST(ViewClose, EmptiesTheViewerAndMayBeRepeated) {
  Harness h;
  // Closing with nothing open is a success and answers null, just like a real close.
  EXPECT_EQ(h.call("view_close")->dump(), "null");
  StoreFile file(viewer_store());
  ASSERT_TRUE(view_open(h, file.path()));
  EXPECT_EQ(h.call("view_close")->dump(), "null");
  EXPECT_EQ(error_of(view_page(h, file.map().folder("Inbox"), 0, 10)), "No file is open in the viewer.");
  EXPECT_EQ(h.call("view_close")->dump(), "null");
}

TEST(ViewerLock, APoisonedLockRefusesEveryViewerCommand) {
  Harness h;
  StoreFile file(viewer_store());
  // With a file open, the errors below cannot be the one for an empty viewer.
  ASSERT_TRUE(view_open(h, file.path()));
  poison_open(h);
  const std::string poisoned(commands::kPoisoned);
  // Closing and opening again are refused too, so neither clears a poisoned lock.
  EXPECT_EQ(error_of(h.call("view_close")), poisoned);
  EXPECT_EQ(error_of(view_open(h, file.path())), poisoned);
  EXPECT_EQ(error_of(view_page(h, file.map().folder("Inbox"), 0, 10)), poisoned);
  EXPECT_EQ(error_of(view_search(h, "plan")), poisoned);
  // The nid need not belong to a message, as the lock's error comes before any lookup.
  EXPECT_EQ(error_of(h.call("view_message", Json{{"nid", 4}})), poisoned);
  EXPECT_EQ(error_of(h.call("view_attachment", Json{{"nid", 4}, {"index", 0}})), poisoned);
  EXPECT_EQ(error_of(h.call("view_save_attachment", Json{{"nid", 4}, {"index", 0}})), poisoned);
  // The save was refused before its dialog, and neither the page nor the search sent an event.
  EXPECT_TRUE(h.desk.dialogs.requests().empty());
  EXPECT_TRUE(h.desk.events.sent().empty());
  // The frame has a lock of its own.
  EXPECT_EQ(h.call("view_frame", Json{{"html", "x"}, {"remote", false}})->dump(), "null");
}

// Real files made by other programs: the protected ones ask for their
// password, the others open and can be searched whole.
TEST(ViewOpen, OpensTheSharedFixtures) {
  const std::filesystem::path shared = QUELLBOX_SHARED_DIR "/fixtures";
  if (!std::filesystem::exists(shared)) GTEST_SKIP() << "no shared fixtures";
  for (const char* name : {"pst/dist-list.pst", "pst/empty-store.pst", "pst/merge-input.pst", "pst/outlook-3mb.pst",
                           "pst/outlook-4-items.pst", "pst/sample-contacts.pst", "pst/split-part0.pst",
                           "pst/split-part1.pst", "pst/split-part2.pst", "ost/personal-storage.ost"}) {
    Harness h;
    auto opened = view_open(h, (shared / name).string());
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    EXPECT_EQ((*opened)["size_bytes"], std::filesystem::file_size(shared / name)) << name;
    // The empty query reads every listed folder, so a fault in any of them would surface here even
    // though the open succeeded.
    auto found = view_search(h, "", 1000000);
    EXPECT_TRUE(found) << name << ": " << error_of(found);
  }
  // Without a password the code is PST-M008, with a wrong one PST-M009. Only the codes are looked
  // for, not the full text.
  for (const char* name : {"pst/password-protected.pst", "pst/passworded.pst"}) {
    Harness h;
    EXPECT_NE(error_of(view_open(h, (shared / name).string())).find("PST-M008"), std::string::npos) << name;
    EXPECT_NE(error_of(view_open(h, (shared / name).string(), "not it")).find("PST-M009"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quellbox::testing

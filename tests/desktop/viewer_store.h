// Stores for the viewer's tests, built byte by byte and written to a
// temporary folder, and the calls of the viewer as the page makes them.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "harness.h"
#include "pstb/rtf.h"
#include "pstb/store.h"
#include "tempdir.h"

namespace quellbox::testing {

inline constexpr std::int64_t kDay = 86400;
inline constexpr std::int64_t kMay2024 = 1714521600;  // 2024-05-01 00:00:00 UTC

inline pstb::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline pstb::Message mail(std::string subject, std::string from, std::int64_t when) {
  pstb::Message m;
  m.subject = std::move(subject);
  m.sender = {.name = std::move(from), .address = "sender@example.com"};
  m.body = "Body of " + m.subject;
  m.delivery_time = pstb::filetime_from_unix(when);
  m.submit_time = m.delivery_time;
  return m;
}

// The store most tests open: a few folders with the messages the search
// examples look for, the bodies of the reading pane, and a search folder.
//   Inbox          Re: plan (Ann), Budget (Reed), ΣΑΣ ενημέρωση, İstanbul trip, istanbul plain, ΣΑΣΑ
//     Projects     Re: Plan B (Ann), Kickoff
//   Bodies         HTML in windows-1252, RTF only with two attachments, an embedded message
//   Found          a search folder
inline pstb::Store viewer_store() {
  pstb::Store s;
  s.name = "Viewer test store";
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages = {
      mail("Re: plan", "Ann Archer", kMay2024 + 5 * kDay),
      mail("Budget", "Reed Roe", kMay2024 + 4 * kDay),
      mail("\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xB5\xCE\xBD\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCF\x89\xCF\x83\xCE\xB7", "Nikos",
           kMay2024 + 3 * kDay),
      mail("\xC4\xB0stanbul trip", "Ayla", kMay2024 + 2 * kDay),
      mail("istanbul plain", "Bob", kMay2024 + kDay),
      mail("\xCE\xA3\xCE\x91\xCE\xA3\xCE\x91", "Eleni", kMay2024 + kDay / 2)};
  inbox.folders.push_back(pstb::Folder{
      .name = "Projects",
      .messages = {mail("Re: Plan B", "Ann Archer", kMay2024 + 6 * kDay), mail("Kickoff", "Carl", kMay2024)}});

  pstb::Message html = mail("Caf\xC3\xA9 menu", "Chef", kMay2024 - kDay);
  html.body.reset();
  html.html = bytes_of("<p>Caf\xE9</p>");
  html.codepage = 1252;

  pstb::Message rtf = mail("Rich only", "Writer", kMay2024 - 2 * kDay);
  rtf.body.reset();
  rtf.rtf = pstb::rtf_compressed("{\\rtf1\\ansi Hello rich}");
  rtf.attachments.push_back({.filename = "a/b:c?.txt", .data = bytes_of("first attachment"), .mime = "text/plain"});
  rtf.attachments.push_back({.filename = "empty.bin", .data = {}});

  pstb::Message outer = mail("Forwarded", "Fwd Sender", kMay2024 - 3 * kDay);
  outer.attachments.push_back({.filename = "note.txt", .data = bytes_of("a small note\n"), .mime = "text/plain"});
  outer.attachments.push_back({.filename = "Inner message",
                               .embedded = std::make_shared<pstb::Message>(mail("Inner", "Inner Sender", kMay2024))});
  pstb::Folder bodies{.name = "Bodies", .messages = {html, rtf, outer}};

  pstb::Folder found{.name = "Found", .search = true};
  s.folders = {inbox, bodies, found};
  return s;
}

// A file of the store in the test's temporary folder.
class StoreFile {
 public:
  explicit StoreFile(const pstb::Store& store, pstb::Layout layout = pstb::Layout::Unicode512,
                     const std::string& name = "store.pst")
      : built_(pstb::build(store, layout)) {
    path_ = dir_ / name;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(built_.bytes.data()), static_cast<std::streamsize>(built_.bytes.size()));
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const pstb::StoreMap& map() const { return built_.store; }
  [[nodiscard]] std::uint64_t size() const { return built_.bytes.size(); }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  pstb::BuiltStore built_;
  std::string path_;
};

inline Reply view_open(Harness& h, const std::string& path, std::optional<std::string> password = std::nullopt) {
  Json args{{"path", path}};
  if (password) args["password"] = *password;
  return h.call("view_open", args);
}

inline Reply view_page(Harness& h, std::uint32_t folder, std::uint64_t offset, std::uint64_t limit,
                       const std::string& query = "") {
  return h.call("view_page", Json{{"folder", folder}, {"offset", offset}, {"limit", limit}, {"query", query}});
}

inline Reply view_search(Harness& h, const std::string& query, std::uint64_t limit = 100) {
  return h.call("view_search", Json{{"query", query}, {"limit", limit}});
}

}  // namespace quellbox::testing

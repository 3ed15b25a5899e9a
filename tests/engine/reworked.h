// Helpers of the tests of split, merge and dedup: builder mail, a run of the
// engine with its options, what every written output must show, and what
// the independent readers count in a file.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <regex>
#include <sstream>

#include "../builder-tests/external.h"
#include "engine/rewrite/shared.h"
#include "engine_harness.h"
#include "pst/format/messaging/node.h"
#include "pstb/store.h"
#include "store_compare.h"

namespace pst::engine::testing {

inline pstb::Message mail_at(const std::string& subject, std::int64_t unix_seconds, const std::string& body = "text") {
  pstb::Message m;
  m.subject = subject;
  m.body = body;
  m.sender = {.name = "Ann Archer", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  m.delivery_time = unix_seconds ? pstb::filetime_from_unix(unix_seconds) : 0;
  return m;
}

inline const pstb::Bytes kPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// One named property: a GUID and a number or a name.
struct Named {
  pstb::Bytes guid;
  std::optional<std::uint32_t> lid;
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};

inline void put32(pstb::Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A name-to-ID map whose entry k names property 0x8000 + k.
inline pstb::Props name_map(const std::vector<Named>& names) {
  pstb::Bytes guids, entries, strings;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const Named& n = names[k];
    std::uint32_t guid = 0;
    if (n.guid == kPublicStrings) {
      guid = 2;
    } else {
      guid = 3 + static_cast<std::uint32_t>(guids.size() / 16);
      guids.insert(guids.end(), n.guid.begin(), n.guid.end());
    }
    const std::uint32_t kind = static_cast<std::uint32_t>(k) << 16 | guid << 1 | (n.lid ? 0 : 1);
    if (n.lid) {
      put32(entries, *n.lid);
    } else {
      put32(entries, static_cast<std::uint32_t>(strings.size()));
      put32(strings, static_cast<std::uint32_t>(n.name.size() * 2));
      for (char c : n.name) strings.insert(strings.end(), {static_cast<std::uint8_t>(c), 0});
      while (strings.size() % 4) strings.push_back(0);
    }
    put32(entries, kind);
  }
  pstb::Props p;
  p.i32(0x0001, 251).binary(0x0002, guids).binary(0x0003, entries).binary(0x0004, strings);
  return p;
}

// `op OPTIONS -- INPUTS` with --json and --progress.
inline Result run_op(const std::string& op, std::vector<std::string> options, const std::vector<std::string>& inputs,
                     const std::optional<std::string>& stdin_text = std::nullopt) {
  std::vector<std::string> args{op, "--json", "--progress"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), inputs.begin(), inputs.end());
  // A split writes into a folder that is there, as the application's are.
  if (op == "split" && std::find(options.begin(), options.end(), "--dry-run") == options.end()) {
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == "--out") fs::create_directories(options[i + 1]);
    }
  }
  return run_pst(args, stdin_text);
}

// Every check ran and passed, and every output is on disk as reported.
inline void expect_proven(const Result& r, int exit = 0) {
  ASSERT_EQ(r.exit, exit) << r.err << r.out;
  ASSERT_TRUE(r.report.is_object());
  EXPECT_TRUE(r.report["errors"].empty()) << r.report["errors"].dump();
  for (const Json& check : r.report["checks"]) {
    EXPECT_TRUE(check["ran"].get<bool>() && check["passed"].get<bool>()) << check.dump();
  }
  for (const Json& o : r.report["outputs"]) {
    const std::string path = o["path"];
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(o["size_bytes"], fs::file_size(path));
    EXPECT_FALSE(fs::exists(path + ".partial"));
  }
}

// lspst's items of a file, by folder name (lspst shows names, not paths).
inline std::map<std::string, std::vector<std::string>> lspst_items(const std::string& path) {
  std::map<std::string, std::vector<std::string>> items;
  const auto r = pstb::testing::run("lspst " + pstb::testing::shell_quoted(path));
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::string folder;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Folder \"")) {
      folder = line.substr(8, line.size() - 9);
      items[folder];
    } else if (!line.empty()) {
      items[folder].push_back(line);
    }
  }
  return items;
}

inline std::size_t lspst_count(const std::string& path) {
  std::size_t n = 0;
  for (const auto& [folder, lines] : lspst_items(path)) n += lines.size();
  return n;
}

// pffexport reads the file whole; its items, counted. It writes nothing for
// a free/busy item (a root folder's), and says so: those count too.
inline std::size_t pffexport_count(const std::string& path, const std::string& target) {
  const auto r = pstb::testing::run("pffexport -m all -t " + pstb::testing::shell_quoted(target) + " " +
                                    pstb::testing::shell_quoted(path));
  EXPECT_EQ(r.status, 0) << r.output;
  static const std::regex skipped(
      "Skipped item [0-9]+ out of [0-9]+ of type: IPM\\.Microsoft\\.ScheduleData\\.FreeBusy\\.");
  const std::size_t free_busy = static_cast<std::size_t>(
      std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), skipped), std::sregex_iterator()));
  // One folder an item, named by its kind and number.
  static const std::regex item("(Message|Contact|Appointment|DistributionList|Task|Note|Meeting|Activity)[0-9]{5}");
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target + ".export")) {
    n += entry.is_directory() && std::regex_match(entry.path().filename().string(), item) &&
         entry.path().string().find("/Attachments/") == std::string::npos;
  }
  return n + free_busy;
}

// Subjects of a file by folder path ("" the top), through our reader.
inline std::map<std::string, std::vector<std::string>> subjects_by_folder(
    const std::string& path, std::optional<std::string> password = std::nullopt) {
  std::map<std::string, std::vector<std::string>> out;
  const OpenedFile f = open_for_test(path, password);
  if (!f.file) return out;
  std::map<std::string, const StoreFolder*> folders;
  collect(f.store.folders, "", folders);
  auto subject_of = [&](std::uint32_t nid) {
    auto facts = message_facts(*f.file, nid);
    return facts ? facts->subject : std::string("?");
  };
  auto top = open_table(*f.file, with_nid_type(f.store.ipm_subtree, kNidTypeContentsTable), 1000);
  if (top && *top) {
    for (const TableRow& row : (*top)->rows) out[""].push_back(subject_of(row.row_id));
  }
  for (const auto& [p, folder] : folders) {
    auto& subjects = out[p];
    for (std::uint32_t nid : folder->messages) subjects.push_back(subject_of(nid));
  }
  return out;
}

}  // namespace pst::engine::testing

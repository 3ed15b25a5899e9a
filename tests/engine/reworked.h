// Helpers of the tests of split, merge and dedup: builder mail, a run of the
// engine with its options, what every written output must show, and what
// the independent readers count in a file.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <sstream>

#include "../builder-tests/external.h"
#include "engine_harness.h"
#include "pstb/store.h"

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

// `op OPTIONS -- INPUTS` with --json and --progress.
inline Result run_op(const std::string& op, std::vector<std::string> options, const std::vector<std::string>& inputs,
                     const std::optional<std::string>& stdin_text = std::nullopt) {
  std::vector<std::string> args{op, "--json", "--progress"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), inputs.begin(), inputs.end());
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

// pffexport reads the file whole; its message folders, counted.
inline std::size_t pffexport_count(const std::string& path, const std::string& target) {
  const auto r = pstb::testing::run("pffexport -q -m all -t " + pstb::testing::shell_quoted(target) + " " +
                                    pstb::testing::shell_quoted(path));
  EXPECT_EQ(r.status, 0) << r.output;
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target + ".export")) {
    if (entry.path().filename() == "Message.txt" && entry.path().string().find("/Attachments/") == std::string::npos) ++n;
  }
  return n;
}

}  // namespace pst::engine::testing

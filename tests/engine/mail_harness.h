// For the export and import tests: a PST's messages summarised folder by
// folder through our conversion, an archive unpacked into a folder, and the
// runs of the two subcommands.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "../builder-tests/external.h"
#include "engine/export/summary.h"
#include "engine_harness.h"
#include "pst/export/mail/zip_read.h"
#include "pst/export/message/export.h"
#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/store.h"
#include "pst/mail/msg_reader.h"
#include "pst/reader/file.h"
#include "pst/view/open_store.h"
#include "store_compare.h"

namespace pst::engine::testing {

using FolderSummaries = std::map<std::string, std::vector<MailSummary>>;  // folder path -> its messages

// Every folder of `folders` (search folders left out) with its path, then
// each of its messages in contents-table order; `take` is given the folder
// with no message first.
using TakeMessage = std::function<void(const std::string& folder, const ExportedMessage* message)>;
inline void each_message(const OpenStore& store, const std::vector<StoreFolder>& folders, const std::string& prefix,
                         const TakeMessage& take) {
  for (const StoreFolder& f : folders) {
    if (nid_type(f.nid) == kNidTypeSearchFolder) continue;
    const std::string path = prefix.empty() ? f.name : prefix + "/" + f.name;
    take(path, nullptr);
    for (std::uint32_t nid : f.messages) {
      auto m = export_message(store, nid, MailExportOptions{});
      EXPECT_TRUE(m) << path << ": " << m.error().to_string();
      if (m) take(path, &*m);
    }
    each_message(store, f.children, path, take);
  }
}

// The same for the PST at `path`.
inline void each_message(const std::string& path, const TakeMessage& take) {
  auto source = FileSource::open(path);
  EXPECT_TRUE(source) << path;
  if (!source) return;
  const OpenOptions options = make_open_options();
  auto file = PstFile::open(std::make_unique<FileSource>(std::move(*source)), options);
  EXPECT_TRUE(file) << file.error();
  if (!file) return;
  auto read = read_message_store(*file);
  EXPECT_TRUE(read) << read.error();
  if (!read) return;
  OpenStore store{.file = std::move(*file),
                  .size = 0,
                  .options = options,
                  .store_name = read->name,
                  .wastebasket = read->wastebasket,
                  .folders = {},
                  .folder_map = {},
                  .listing_cache = {},
                  .contents = {}};
  each_message(store, read->folders, "", take);
}

// Every folder of the PST at `path` (search folders left out) with its
// messages' summaries in contents-table order.
inline FolderSummaries summaries_of(const std::string& path) {
  FolderSummaries out;
  each_message(path, [&](const std::string& folder, const ExportedMessage* m) {
    auto& list = out[folder];
    if (m) list.push_back(summary_of(*m));
  });
  return out;
}

inline void unpack(const std::string& zip, const fs::path& dir) {
  fs::create_directories(dir);
  auto read = mail::read_zip_entries(zip, [&](const std::string& name, std::vector<std::uint8_t> bytes) {
    const fs::path target = dir / name;
    if (name.ends_with("/")) {
      fs::create_directories(target);
      return;
    }
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });
  EXPECT_TRUE(read) << read.error();
}

inline Result export_to(const std::string& in, const std::string& format, const std::string& out) {
  return run_pst({"export", "--json", "--progress", "--format", format, "--out", out, "--", in});
}

inline Result import_to(const std::vector<std::string>& inputs, const std::string& out,
                        std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"import", "--json", "--progress", "--out", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--");
  args.insert(args.end(), inputs.begin(), inputs.end());
  return run_pst(args);
}

// Every check of the run ran and passed, and it left no partial file.
inline void expect_proven(const Result& r, const std::string& out) {
  ASSERT_TRUE(r.report.is_object()) << r.err << r.out;
  EXPECT_TRUE(r.exit == 0 || r.exit == 3) << r.exit << " " << r.report["errors"].dump();
  EXPECT_TRUE(r.report["errors"].empty()) << r.report["errors"].dump();
  std::vector<std::string> names;
  for (const Json& check : r.report["checks"]) {
    names.push_back(check["name"]);
    EXPECT_TRUE(check["ran"].get<bool>() && check["passed"].get<bool>()) << check.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"opens", "integrity check", "messages compared", "counts match"}));
  ASSERT_EQ(r.report["outputs"].size(), 1u);
  EXPECT_EQ(r.report["outputs"][0]["sha256"], sha256_of(out));
  EXPECT_EQ(r.report["outputs"][0]["size_bytes"], fs::file_size(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

inline bool python_readers_available() {
  return pstb::testing::run("/usr/bin/python3 -c 'import email, mailbox, olefile'").status == 0;
}

}  // namespace pst::engine::testing

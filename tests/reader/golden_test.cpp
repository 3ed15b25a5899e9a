// Whole reports against checked-in expected ones (golden/*.json): every real
// file of ../shared/fixtures/pst and ost, and builder files sound and damaged
// in each way a check must report.
//
// A report's path is the one the check was given, so the golden holds a
// placeholder for the folder it lies in. The digest of a real file is a fact
// of that file and stands in its golden; a builder file's digest changes
// whenever the builder lays it out differently, so its golden holds
// "{sha256}" and the test compares the digest with a one-shot SHA-256 of the
// bytes instead.
//
// After a deliberate change, write the goldens again and read the diff:
//   QUELLBOX_UPDATE_GOLDEN=1 build/tests/pst-reader-tests --gtest_filter='Golden*'
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "../desktop/tempdir.h"
#include "check_support.h"
#include "fixture_files.h"
#include "pst/reader/file.h"

namespace pst {
namespace {

using testing::Bytes;

const std::filesystem::path kGolden = std::filesystem::path(QUELLBOX_SOURCE_DIR) / "tests/reader/golden";

bool updating() {
  const char* update = ::getenv("QUELLBOX_UPDATE_GOLDEN");
  return update != nullptr && std::string_view(update) == "1";
}

// The report with its path given in terms of `folder` and, for a builder
// file, its digest replaced once it has been checked.
nlohmann::json comparable(const Report& report, const std::filesystem::path& folder, const std::string& placeholder,
                          const std::optional<Bytes>& built) {
  nlohmann::json j = to_json(report);
  if (report.input) {
    std::string path = report.input->path;
    const std::string prefix = folder.string() + "/";
    if (path.starts_with(prefix)) path = placeholder + "/" + path.substr(prefix.size());
    j["input"]["path"] = path;
    if (built) {
      EXPECT_EQ(report.input->sha256, testing::sha256_of(*built));
      j["input"]["sha256"] = "{sha256}";
    }
  }
  return j;
}

// JSON as a reader of a diff wants it: what fits on a line stays on one.
std::string golden_text(const nlohmann::json& j, std::size_t indent = 0) {
  std::string flat = j.dump();
  if (!j.is_structured() || j.empty() || indent + flat.size() <= 100) return flat;
  const std::string inner(indent + 2, ' ');
  std::string out = j.is_object() ? "{" : "[";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out += inner;
    if (j.is_object()) out += nlohmann::json(it.key()).dump() + ": ";
    out += golden_text(*it, indent + 2);
  }
  return out + "\n" + std::string(indent, ' ') + (j.is_object() ? "}" : "]");
}

void expect_golden(const std::string& name, const nlohmann::json& actual) {
  const std::filesystem::path file = kGolden / (name + ".json");
  if (updating()) {
    std::filesystem::create_directories(kGolden);
    std::ofstream(file) << golden_text(actual) << "\n";
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << "no golden " << file << "; write it with QUELLBOX_UPDATE_GOLDEN=1";
  const nlohmann::json expected = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(expected.is_discarded()) << file << " is not JSON";
  EXPECT_EQ(actual, expected) << name << " differs from its golden:\n"
                              << nlohmann::json::diff(expected, actual).dump(2) << "\nwhole report:\n"
                              << actual.dump(2);
}

TEST(Golden, EveryRealFile) {
  const auto files = fixture_files();
  if (files.empty()) GTEST_SKIP() << "no fixtures under " << kFixtures;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Report report = inspect_path(path.string(), make_open_options());
    expect_golden("fixture-" + path.stem().string(), comparable(report, kFixtures, "{fixtures}", std::nullopt));
    // The verdict alone ends at the first error; it must be the whole check's.
    EXPECT_EQ(check_finds_no_error(path.string(), make_open_options()), report.errors_total == 0);
  }
}

// A builder file, saved to disk so that the check reads it the way the
// command does.
struct BuiltCase {
  const char* name;
  std::function<Bytes()> make;
  std::optional<std::string> password = std::nullopt;
};

void save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

pstb::Store golden_store() {
  pstb::Store s = testing::small_store();
  // Names that need JSON escapes and byte order that differs from case order.
  s.folders.push_back(pstb::Folder{.name = "Caf\xC3\xA9 \"quoted\"\t"});
  s.folders.push_back(pstb::Folder{.name = "archive"});
  return s;
}

Bytes built(const pstb::Store& store, pstb::Layout layout = pstb::Layout::Unicode512) {
  return pstb::build(store, layout).bytes;
}

template <class Damage>
Bytes damaged(Damage damage, const pstb::Store& store = golden_store()) {
  pstb::BuiltStore f = pstb::build(store, pstb::Layout::Unicode512);
  damage(f);
  return f.bytes;
}

// The store's entry ID of a folder, as the builder writes them.
Bytes entry_id(const pstb::Store& store, std::uint32_t nid) {
  Bytes e(24, 0);
  std::copy(store.record_key.begin(), store.record_key.end(), e.begin() + 4);
  for (int i = 0; i < 4; ++i) e[20 + i] = static_cast<std::uint8_t>(nid >> (8 * i));
  return e;
}

const BuiltCase kBuiltCases[] = {
    {"sound-v23-permute",
     [] {
       pstb::Store s = golden_store();
       s.file.crypt = pstb::Crypt::Permute;
       return built(s);
     }},
    {"sound-v36-compressed",
     [] {
       pstb::Store s = golden_store();
       s.file.compression = pstb::Compression::Always;
       return built(s, pstb::Layout::Unicode4K);
     }},
    {"sound-v36-cyclic",
     [] {
       pstb::Store s = golden_store();
       s.file.crypt = pstb::Crypt::Cyclic;
       return built(s, pstb::Layout::Unicode4K);
     }},
    {"table-columns-out-of-order",
     [] {
       pstb::Store s = golden_store();
       s.file.compression = pstb::Compression::Always;
       s.columns_in_cell_order = {0x0E, 0x11, 0x12};
       return built(s, pstb::Layout::Unicode4K);
     }},
    {"sound-ost-by-names",
     [] {
       pstb::Store s = golden_store();
       s.file.client = pstb::Client::Ost;
       s.layout = pstb::StoreLayout::OstMailbox;
       s.entry_ids = false;
       return built(s);
     }},
    {"empty-file", [] { return Bytes{}; }},
    {"trailing-bytes", [] { return damaged([](pstb::BuiltFile& f) { f.append(4096); }); }},
    {"amap-marked-invalid", [] { return damaged([](pstb::BuiltFile& f) { f.set_u8(248, 0).fix_header_crcs(); }); }},
    {"amap-page-damaged", [] { return damaged([](pstb::BuiltFile& f) { f.flip(0x4400 + 40, 0x10); }); }},
    {"header-crc", [] { return damaged([](pstb::BuiltFile& f) { f.flip(100); }); }},
    {"node-btree-page-damaged",
     [] { return damaged([](pstb::BuiltFile& f) { f.flip(f.map.nbt_root().offset + 8); }); }},
    {"block-crc",
     [] {
       return damaged([](pstb::BuiltStore& f) { f.stored(f.map.node(f.store.message("Inbox", 0)).bid_data)[3] ^= 1; });
     }},
    {"block-trailer-bid",
     [] {
       return damaged([](pstb::BuiltStore& f) {
         const pstb::BlockRef& b = f.map.block(f.map.node(f.store.message("Inbox/Archive", 0)).bid_data);
         f.set_u64(b.trailer + 8, b.bid + 4);
       });
     }},
    {"data-block-missing",
     [] {
       pstb::Store s = golden_store();
       s.file.nodes.push_back(
           {.nid = 0x200004, .parent = 0, .data = pstb::NodeData::of({1, 2}), .bid_data = 0x1234560});
       return built(s);
     }},
    {"subnode-data-damaged",
     [] {
       return damaged([](pstb::BuiltStore& f) {
         // The attachment's own property context, a subnode of its message.
         const Bytes notes = pstb::bytes_of("some notes\n");
         for (const pstb::BlockRef& b : f.map.blocks) {
           const Bytes plain = f.plain(b.bid);
           if (std::search(plain.begin(), plain.end(), notes.begin(), notes.end()) != plain.end())
             f.stored(b.bid)[0] ^= 1;
         }
       });
     }},
    {"no-ipm-subtree-entry-id",
     [] {
       pstb::Store s = golden_store();
       s.drop = {0x35E0};
       return built(s);
     }},
    {"top-folder-without-subfolders",
     [] {
       pstb::Store s = golden_store();
       const std::uint32_t wastebasket = pstb::build(s, pstb::Layout::Unicode512).store.wastebasket;
       s.extra.binary(0x35E0, entry_id(s, wastebasket));
       return built(s);
     }},
    {"folder-findings",
     [] {
       pstb::Store s = golden_store();
       s.folders[0].listed_name = "INBOX";
       s.folders[0].folders[0].parent_link = 0x122;
       s.folders[1].has_subfolders = false;
       s.folders[1].folders.push_back(pstb::Folder{.name = "Below a flag that says none"});
       s.folders[2].extra_contents = {0x2223};
       return built(s);
     }},
    {"password-missing",
     [] {
       pstb::Store s = golden_store();
       s.password = "letmein";
       return built(s);
     }},
    {"password-wrong",
     [] {
       pstb::Store s = golden_store();
       s.password = "letmein";
       return built(s);
     },
     "let me in"},
    {"password-right",
     [] {
       pstb::Store s = golden_store();
       s.password = "letmein";
       return built(s);
     },
     "letmein"},
};

TEST(Golden, BuilderFilesSoundAndDamaged) {
  quellbox::testing::TempDir folder;
  for (const BuiltCase& c : kBuiltCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    const auto path = folder.path() / (std::string(c.name) + ".pst");
    save(path, bytes);
    const Report report = inspect_path(path.string(), make_open_options(c.password));
    expect_golden(c.name, comparable(report, folder.path(), "{folder}", bytes));
    EXPECT_EQ(check_finds_no_error(path.string(), make_open_options(c.password)), report.errors_total == 0);
  }
}

TEST(Golden, WhatCannotBeOpened) {
  quellbox::testing::TempDir folder;
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  for (const Case& c :
       {Case{"cannot-open-missing", folder.path() / "missing.pst"}, Case{"cannot-open-folder", folder.path()}}) {
    SCOPED_TRACE(c.name);
    expect_golden(c.name, to_json(inspect_path(c.path.string(), make_open_options())));
    EXPECT_FALSE(check_finds_no_error(c.path.string(), make_open_options()));
  }
}

}  // namespace
}  // namespace pst

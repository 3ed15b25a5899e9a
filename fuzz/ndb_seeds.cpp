// Writes the seed corpus of fuzz_ndb into the folder named by its argument:
// small stores from the fixture builder in both page layouts and every
// encoding, with zlib-compressed blocks in the 4 KiB layout and, in two of
// them, trees of small blocks (XXBLOCKs of small XBLOCKs, SIBLOCKs).
#include <filesystem>
#include <iostream>
#include <string>

#include "pstb/store.h"

namespace {

pstb::Store small_store() {
  pstb::Store s;
  s.name = "Seeds";
  pstb::Message m{.subject = "Hello", .body = std::string(3000, 'b')};
  m.sender = {.name = "Alice", .address = "alice@example.com"};
  m.recipients = {{.address = {.name = "Bob", .address = "bob@example.com"}}};
  m.attachments.push_back({.filename = "a.bin", .data = pstb::Bytes(20'000, 0x5A)});
  s.folders.push_back(pstb::Folder{.name = "Inbox", .messages = {m}});
  return s;
}

struct Seed {
  const char* name;
  pstb::Layout layout;
  pstb::Crypt crypt;
  pstb::Compression compression = pstb::Compression::Default;
  bool small_trees = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_ndb_seeds FOLDER\n";
    return 2;
  }
  // The folder is the generator's own, in the build tree: seeds of an
  // earlier version of this program go.
  const std::filesystem::path folder = argv[1];
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  using pstb::Compression;
  using pstb::Crypt;
  using pstb::Layout;
  const Seed seeds[] = {
      {"v23-none", Layout::Unicode512, Crypt::None},
      {"v23-permute", Layout::Unicode512, Crypt::Permute},
      {"v23-cyclic", Layout::Unicode512, Crypt::Cyclic},
      {"v36-cyclic", Layout::Unicode4K, Crypt::Cyclic},
      {"v36-zlib", Layout::Unicode4K, Crypt::None, Compression::Always},
      {"v23-small-trees", Layout::Unicode512, Crypt::Permute, Compression::Default, true},
      {"v36-small-trees-zlib", Layout::Unicode4K, Crypt::None, Compression::WhenSmaller, true},
  };
  try {
    for (const Seed& seed : seeds) {
      pstb::Store store = small_store();
      store.file.crypt = seed.crypt;
      store.file.compression = seed.compression;
      if (seed.small_trees) {
        store.file.tree = {.fanout = 2};
        store.file.subtree = {.fanout = 2};
      }
      pstb::build(store, seed.layout).save((folder / seed.name).string());
    }
  } catch (const std::exception& e) {
    std::cerr << "fuzz_ndb_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

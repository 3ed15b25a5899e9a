// Writes the seed corpus of fuzz_store into the folder named by its argument:
// small whole stores of both page layouts, a PST with nested folders,
// messages and a search folder, and an OST that finds its IPM subtree by name.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "pstb/store.h"

namespace {

pstb::Store sample() {
  pstb::Store s;
  pstb::Folder inbox{.name = "Inbox", .messages = {pstb::Message{.subject = "one"}, pstb::Message{.flags = 0}}};
  inbox.folders = {pstb::Folder{.name = "Sub", .folders = {pstb::Folder{.name = "Deeper"}}}};
  s.folders = {inbox, pstb::Folder{.name = "Results", .search = true}, pstb::Folder{.name = std::string(300, 'n')}};
  s.search_folders = {pstb::Folder{.name = "Saved", .search = true}};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_store_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  pstb::Store ost = sample();
  ost.layout = pstb::StoreLayout::OstMailbox;
  ost.file.client = pstb::Client::Ost;
  ost.entry_ids = false;
  const struct {
    const char* name;
    const pstb::Store& store;
    pstb::Layout layout;
  } seeds[] = {{"pst-512", sample(), pstb::Layout::Unicode512},
               {"pst-4k", sample(), pstb::Layout::Unicode4K},
               {"ost-fallback-512", ost, pstb::Layout::Unicode512}};
  for (const auto& seed : seeds) {
    pstb::build(seed.store, seed.layout).save((folder / seed.name).string());
  }
  return 0;
}

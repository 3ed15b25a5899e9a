// Writes the seed corpus of fuzz_export into the folder named by its
// argument: small stores of both page layouts, a PST and an OST, whose
// messages have every part the export reads (recipients of each kind, SMTP
// and Exchange addresses, attachments by value, by reference and embedded,
// plain, HTML and compressed RTF bodies).
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "format/lzfu_writer.h"
#include "pstb/store.h"

namespace {

pstb::Bytes bytes(std::string_view s) { return pstb::Bytes(s.begin(), s.end()); }

pstb::Store seed_store(pstb::StoreLayout layout) {
  pstb::Message plain;
  plain.subject = "\x01\x05RE: plan";
  plain.sender = {.name = "Ann", .address = "Ann <ann@example.com>"};
  plain.body = "Body text";
  plain.delivery_time = pstb::filetime_from_unix(1'700'000'000);
  plain.recipients = {
      {.address = {.name = "Bob", .address = "bob@example.com"}},
      {.address = {.name = "Cy", .address = "/o=Org/cn=cy", .type = "EX", .smtp = "cy@example.com"}, .type = 2},
      {.address = {.name = "Dee", .address = "/o=Org/cn=dee", .type = "EX"}, .type = 3}};
  plain.attachments = {{.filename = "a.txt", .data = bytes("attached"), .mime = "text/plain", .content_id = "a1"},
                       {.filename = "link.lnk", .data = bytes("x"), .method = 4}};

  pstb::Message rich;
  rich.message_class = "IPM.Schedule.Meeting.Request";
  rich.subject = "Rich";
  rich.html = bytes("<p>caf\xE9</p>");
  rich.codepage = 1252;
  rich.rtf = pst::testing::kLzfuExample1;
  auto inner = std::make_shared<pstb::Message>();
  inner->subject = "Inner";
  rich.attachments = {{.filename = "Inner", .embedded = inner}};

  pstb::Message rtf_only;
  rtf_only.subject = "RTF";
  rtf_only.rtf = pst::testing::kLzfuExample2;

  pstb::Store store;
  store.layout = layout;
  store.folders = {pstb::Folder{.name = "Inbox", .messages = {plain, rich, rtf_only}},
                   pstb::Folder{.name = "Search", .search = true}};
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_export_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  try {
    pstb::build(seed_store(pstb::StoreLayout::Pst), pstb::Layout::Unicode512).save((folder / "pst-512").string());
    pstb::build(seed_store(pstb::StoreLayout::Pst), pstb::Layout::Unicode4K).save((folder / "pst-4k").string());
    pstb::build(seed_store(pstb::StoreLayout::OstMailbox), pstb::Layout::Unicode512)
        .save((folder / "ost-512").string());
  } catch (const std::exception& e) {
    std::cerr << "fuzz_export_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

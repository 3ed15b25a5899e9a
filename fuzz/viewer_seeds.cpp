// Writes the seed corpus of fuzz_viewer into the folder named by its
// argument: small stores whose messages carry what the reading pane shows
// (recipients, HTML in a code page, an RTF-only body, attachments by value
// and an embedded message), in both page layouts.
#include <filesystem>
#include <iostream>
#include <memory>

#include "pstb/rtf.h"
#include "pstb/store.h"

namespace {

pstb::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

pstb::Message mail(std::string subject, std::int64_t when) {
  pstb::Message m;
  m.subject = std::move(subject);
  m.sender = {.name = "Ann", .address = "ann@example.com"};
  m.recipients = {{.address = {.name = "Bob", .address = "bob@example.com"}},
                  {.address = {.name = "Exchange", .address = "/o=Org/cn=x", .type = "EX"}, .type = 2}};
  m.delivery_time = pstb::filetime_from_unix(when);
  m.body = "Plain body";
  return m;
}

pstb::Store sample() {
  pstb::Message html = mail("Caf\xC3\xA9", 1700000000);
  html.body.reset();
  html.html = bytes("<p>Caf\xE9<meta http-equiv=refresh content=0></p>");
  html.codepage = 1252;
  pstb::Message rtf = mail("Rich", 1700000100);
  rtf.body.reset();
  rtf.rtf = pstb::rtf_compressed("{\\rtf1\\ansi Hello}");
  rtf.attachments.push_back({.filename = "a/b.txt", .data = bytes("attachment"), .mime = "text/plain"});
  pstb::Message outer = mail("Fwd", 1700000200);
  outer.attachments.push_back({.filename = "inner", .embedded = std::make_shared<pstb::Message>(mail("Inner", 1))});
  pstb::Folder inbox{.name = "Inbox", .messages = {html, rtf, outer}};
  inbox.folders = {pstb::Folder{.name = "Sub", .messages = {mail("Re: plan", 1600000000)}}};
  pstb::Store s;
  s.folders = {inbox, pstb::Folder{.name = "Results", .search = true}};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_viewer_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  pstb::build(sample(), pstb::Layout::Unicode512).save((folder / "mail-512").string());
  pstb::build(sample(), pstb::Layout::Unicode4K).save((folder / "mail-4k").string());
  return 0;
}

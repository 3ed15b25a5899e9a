// quellbox-reading-stores DIR PIXEL_URL: writes the stores the reading
// screens are tested on. PIXEL_URL is the loopback image the HTML message
// refers to, so a test can count whether the page fetched it.
//
// quellbox-reading-stores --large N OUT: the page benchmark's store, written
// one message at a time: "Inbox" with one message (where the viewer starts)
// and "Archive" with N messages, each with two recipients and a short body.
//
// quellbox-reading-stores --folders N COUNT OUT: N folders of COUNT messages
// each ("Folder 1"...), for paging and quick switching between folders; the
// last folder's first message has no sender.
//
//   sound.pst    Inbox (an HTML message with an inline image, a remote image,
//                a link and a script; hostile texts; a windows-1252 HTML body;
//                a message without text), "Many" (250 messages), and a folder
//                with a hostile name
//   locked.pst   the same kind of store behind the password "secret"
//   damaged.pst  a store whose second message's subnode tree is missing
#include <cstdio>
#include <exception>
#include <string>

#include "pstb/store.h"

namespace {

constexpr std::int64_t kBase = 1'700'000'000;
const char* const kHostile = "<img src=x onerror=\"window.__pwned=1\">&'q\"";

pstb::Bytes bytes(const std::string& text) { return pstb::Bytes(text.begin(), text.end()); }

// A 1x1 PNG.
pstb::Bytes pixel() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return pstb::Bytes(std::begin(png), std::end(png));
}

pstb::Message mail(std::string subject, std::string sender, std::int64_t when) {
  pstb::Message m;
  m.subject = std::move(subject);
  m.sender = {.name = std::move(sender), .address = "sender@example.org"};
  m.delivery_time = pstb::filetime_from_unix(when);
  m.body = "Plain text body.";
  m.recipients = {pstb::Recipient{.address = {.name = "Reader", .address = "reader@example.org"}}};
  return m;
}

pstb::Store sound_store(const std::string& pixel_url) {
  pstb::Message html = mail("Newsletter with pictures", "Ada Lovelace", kBase + 500);
  html.body.reset();
  html.importance = 2;
  html.html = bytes(
      "<p id=\"top\">Hello <b>reader</b></p><img id=\"logo\" src=\"cid:logo@quellbox\">"
      "<img id=\"remote\" src=\"" +
      pixel_url + "\"><a id=\"link\" href=\"" + pixel_url +
      "?link\">a link</a>"
      "<script>parent.__pwned = 1</script>");
  html.codepage = 65001;
  html.attachments = {
      pstb::Attachment{.filename = "logo.png", .data = pixel(), .mime = "image/png", .content_id = "<logo@quellbox>"},
      pstb::Attachment{.filename = "report.pdf", .data = bytes("%PDF-1.4 a small report"), .mime = "application/pdf"},
  };

  pstb::Message hostile = mail(kHostile, kHostile, kBase + 400);
  hostile.body = std::string("Body ") + kHostile;

  pstb::Message western = mail("Western bytes", "Bob Builder", kBase + 300);
  western.body.reset();
  western.html = pstb::Bytes{'<', 'p', '>', 0x80, ' ', 0x9F, '<', '/', 'p', '>'};
  western.codepage = 1252;

  pstb::Message empty = mail("", "", kBase + 200);
  empty.body.reset();
  empty.flags = 0;  // unread

  pstb::Folder inbox{.name = "Inbox", .messages = {html, hostile, western, empty}};
  pstb::Folder many{.name = "Many"};
  for (int i = 0; i < 250; ++i) many.messages.push_back(mail("Message " + std::to_string(i), "Carol", kBase - i * 60));
  pstb::Folder strange{.name = kHostile, .messages = {mail("In a strange folder", "Dave", kBase)}};

  pstb::Store s;
  s.folders = {inbox, many, strange};
  return s;
}

int write_large(std::uint64_t count, const std::string& out) {
  pstb::FileSink sink(out);
  pstb::NdbWriter writer(pstb::Layout::Unicode512,
                         pstb::WriterOptions{.crypt = pstb::Crypt::Permute, .keep_map = false}, sink);
  pstb::Store store;
  store.name = "Benchmark store";
  pstb::StoreWriter stores(writer, store);
  const std::uint32_t top = stores.map().ipm_subtree;
  stores.set_wastebasket(stores.add_folder(top, pstb::Folder{.name = "Deleted Items"}));
  const std::uint32_t inbox = stores.add_folder(top, pstb::Folder{.name = "Inbox"});
  const std::uint32_t archive = stores.add_folder(top, pstb::Folder{.name = "Archive"});
  stores.add_message(inbox, mail("Welcome", "Quellbox", kBase));
  for (std::uint64_t i = 0; i < count; ++i) {
    pstb::Message m = mail("Message " + std::to_string(i + 1) + " about the quarterly report",
                           "Sender " + std::to_string(i % 97), kBase - static_cast<std::int64_t>(i) * 60);
    m.recipients.push_back({.address = {.name = "Copy", .address = "cc@example.org"}, .type = 2});
    m.body = "A short body of message " + std::to_string(i + 1) + ", as mail has.";
    m.flags = i % 3 ? 0x01 : 0x00;
    stores.add_message(archive, m);
  }
  stores.finish();
  (void)writer.finish();
  return 0;
}

// `folders` folders "Folder 1"... of `count` messages each, for paging and
// quick switching.
int write_folders(int folders, int count, const std::string& out) {
  pstb::Store store;
  store.name = "Three folders";
  for (int f = 1; f <= folders; ++f) {
    pstb::Folder folder{.name = "Folder " + std::to_string(f)};
    for (int i = 0; i < count; ++i) {
      folder.messages.push_back(mail("F" + std::to_string(f) + " message " + std::to_string(i),
                                     "Sender " + std::to_string(i % 13), kBase - i * 60));
    }
    if (f == folders) folder.messages.front().sender = {};  // the one without a sender
    store.folders.push_back(std::move(folder));
  }
  auto built = pstb::build(store, pstb::Layout::Unicode512);
  built.save(out);
  return 0;
}

void write(const std::string& dir, const std::string& name, pstb::BuiltFile& file) { file.save(dir + "/" + name); }

}  // namespace

int main(int argc, char** argv) try {
  if (argc == 4 && std::string(argv[1]) == "--large") return write_large(std::stoull(argv[2]), argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--folders")
    return write_folders(std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: quellbox-reading-stores DIR PIXEL_URL | --large N OUT | --folders N COUNT OUT\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto sound = pstb::build(sound_store(argv[2]), pstb::Layout::Unicode4K);
  write(dir, "sound.pst", sound);

  pstb::Store locked;
  locked.password = "secret";
  locked.folders = {pstb::Folder{.name = "Inbox", .messages = {mail("Behind a password", "Eve", kBase)}}};
  auto built_locked = pstb::build(locked, pstb::Layout::Unicode512);
  write(dir, "locked.pst", built_locked);

  pstb::Store hurt;
  hurt.folders = {
      pstb::Folder{.name = "Inbox", .messages = {mail("Whole", "Fay", kBase), mail("Hurt", "Gil", kBase - 60)}}};
  auto damaged = pstb::build(hurt, pstb::Layout::Unicode512);
  const std::uint32_t nid = damaged.store.messages.at("Inbox")[1];
  const std::uint64_t entry = damaged.map.node(nid).entry;
  damaged.set_u64(entry + 16, 0x7FFFF0);  // bidSub: a block the file does not have
  damaged.fix_page_crc(entry - entry % damaged.info().page_size);
  write(dir, "damaged.pst", damaged);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quellbox-reading-stores: %s\n", e.what());
  return 1;
}

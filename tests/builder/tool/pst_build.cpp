// pst-build: writes a sound PST or OST of chosen size for benchmarks and
// cross-checks, one message at a time straight into the output file.
//
//   pst-build [--messages N] [--folders N] [--version 23|36] [--ost]
//             [--crypt none|permute|cyclic] [--compress] [--body BYTES]
//             [--body-min BYTES] [--attachment BYTES] [--attachment-every N]
//             [--password TEXT] [--copy-every N] OUT
//
// With --copy-every N, every Nth message repeats the one before it in its
// folder (a duplicate); --password protects the store with that password.
// With --body-min, body sizes spread evenly (in a scrambled order) from that
// size up to --body, so that blocks and data trees of every size appear.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "pstb/store.h"

namespace {

// Turns a command line into one generated mail store and reports its size and the time it took.
// parse fills an Options and rejects bad combinations, so main and body_size can rely on its
// limits. main then stacks a file sink, a node writer and a store writer, creates the folders, and
// adds messages one by one. All content derives from the message index through words and
// body_size, so the same options give the same messages. The store writer has to finish before the
// node writer does.
struct Options {
  std::uint64_t messages = 1000;
  std::uint64_t folders = 4;
  bool v36 = false;
  bool ost = false;
  pstb::Crypt crypt = pstb::Crypt::Permute;
  bool compress = false;
  std::size_t body = 2000;
  std::size_t body_min = 0;  // 0: every body is `body` bytes
  std::size_t attachment = 20000;
  std::uint64_t attachment_every = 10;
  std::uint64_t copy_every = 0;  // 0: no duplicates
  std::optional<std::string> password;
  std::string out;
};

// Exits with status 2, which tells a bad command line from a failed build (1). Being noreturn, it
// lets callers go on as if their check had passed.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "pst-build: %s\n"
               "usage: pst-build [--messages N] [--folders N] [--version 23|36] [--ost]\n"
               "                 [--crypt none|permute|cyclic] [--compress] [--body BYTES]\n"
               "                 [--body-min BYTES] [--attachment BYTES] [--attachment-every N]\n"
               "                 [--password TEXT] [--copy-every N] OUT\n",
               why);
  std::exit(2);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull reports overflow through errno and leaves end at the first unread character, so "10k"
  // is rejected. A leading minus needs its own test because strtoull would wrap it to a huge
  // value.
  if (errno || !end || *end || text[0] == '-') usage("expected a number");
  return v;
}

// The body size of message `i`: `body`, or with a minimum a size in
// [body_min, body] that a multiplicative hash of `i` picks.
std::size_t body_size(const Options& o, std::uint64_t i) {
  if (o.body_min == 0 || o.body_min == o.body) return o.body;
  // The + 1 makes both ends reachable: 500 to 2000 gives a spread of 1501 and offsets 0 to 1500.
  // parse has ensured body_min <= body, without which this subtraction would wrap.
  const std::uint64_t spread = o.body - o.body_min + 1;
  // The product wraps modulo 2^64 before the shift drops its low 20 bits. Message 0 hashes to 0
  // and so gets exactly body_min.
  return o.body_min + static_cast<std::size_t>((i * 0x9E3779B97F4A7C15ull >> 20) % spread);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value is consumed here and not read again as an
    // option, even when it begins with a dash.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "--messages")
      o.messages = number(value());
    else if (a == "--folders")
      o.folders = number(value());
    else if (a == "--version") {
      std::string v = value();
      if (v != "23" && v != "36") usage("version is 23 or 36");
      o.v36 = v == "36";
    } else if (a == "--ost")
      o.ost = true;
    else if (a == "--crypt") {
      std::string v = value();
      if (v == "none")
        o.crypt = pstb::Crypt::None;
      else if (v == "permute")
        o.crypt = pstb::Crypt::Permute;
      else if (v == "cyclic")
        o.crypt = pstb::Crypt::Cyclic;
      else
        usage("crypt is none, permute or cyclic");
    } else if (a == "--compress")
      o.compress = true;
    else if (a == "--body")
      o.body = number(value());
    else if (a == "--body-min")
      o.body_min = number(value());
    else if (a == "--attachment")
      o.attachment = number(value());
    else if (a == "--attachment-every")
      o.attachment_every = number(value());
    else if (a == "--copy-every")
      o.copy_every = number(value());
    else if (a == "--password")
      o.password = value();
    else if (!a.empty() && a[0] == '-')
      usage("unknown option");
    else if (o.out.empty())
      o.out = a;
    else
      usage("one output file");
  }
  // Checked after the loop because options may come in any order, and a later one overrides an
  // earlier.
  if (o.out.empty()) usage("no output file");
  // main picks a folder with i % folders.size(), which would divide by zero.
  if (o.folders == 0) usage("at least one folder");
  if (o.body_min > o.body) usage("--body-min is at most --body");
  // The default crypt is Permute, so --crypt none has to be given explicitly along with
  // --compress.
  if (o.compress && (!o.v36 || o.crypt != pstb::Crypt::None)) usage("--compress needs --version 36 and --crypt none");
  return o;
}

// Plain words from a small linear congruential generator: compressible like
// mail, different in every message.
std::string words(std::uint64_t seed, std::size_t size, bool lines = true) {
  static const char* const kWords[] = {"meeting", "report", "budget",   "project", "draft",    "review",
                                       "quarter", "team",   "schedule", "update",  "customer", "release"};
  std::string s;
  // The last word starts before size and adds at most 9 characters with its separator, so 16 spare
  // bytes avoid a reallocation.
  s.reserve(size + 16);
  while (s.size() < size) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Uses high bits, since the low bits of such a generator repeat after short periods. The 12
    // must match the number of entries in kWords.
    s += kWords[(seed >> 33) % 12];
    s += lines && (seed >> 40) % 9 == 0 ? '\n' : ' ';
  }
  // Cuts the overshoot to the exact size, possibly in mid-word.
  s.resize(size);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto started = std::chrono::steady_clock::now();
  try {
    pstb::FileSink sink(o.out);
    pstb::WriterOptions options{.client = o.ost ? pstb::Client::Ost : pstb::Client::Pst,
                                .crypt = o.crypt,
                                .compression = o.compress ? pstb::Compression::WhenSmaller : pstb::Compression::Never,
                                .keep_map = false};
    pstb::NdbWriter writer(o.v36 ? pstb::Layout::Unicode4K : pstb::Layout::Unicode512, options, sink);
    pstb::Store store;
    store.name = "Benchmark store";
    store.password = o.password;
    store.layout = o.ost ? pstb::StoreLayout::OstMailbox : pstb::StoreLayout::Pst;
    pstb::StoreWriter stores(writer, store);
    const std::uint32_t top = stores.map().ipm_subtree;
    // Kept out of the folders list below, so no generated message lands in it.
    stores.set_wastebasket(stores.add_folder(top, pstb::Folder{.name = "Deleted Items"}));
    std::vector<std::uint32_t> folders;
    for (std::uint64_t f = 0; f < o.folders; ++f)
      folders.push_back(stores.add_folder(top, pstb::Folder{.name = "Folder " + std::to_string(f + 1)}));

    pstb::Message previous;
    std::uint32_t previous_folder = 0;
    for (std::uint64_t i = 0; i < o.messages; ++i) {
      // With 5, indexes 4, 9 and 14 are copies. Index 0 can't match once the value is above 1, so
      // previous is always filled by then; a value of 1 makes no copies.
      if (o.copy_every > 1 && i % o.copy_every == o.copy_every - 1) {
        stores.add_message(previous_folder, previous);
        continue;
      }
      pstb::Message m;
      // Passing false keeps line breaks out of the subject.
      m.subject = "Message " + std::to_string(i + 1) + ": " + words(i, 24, false);
      m.sender = {.name = "Sender " + std::to_string(i % 97),
                  .address = "sender" + std::to_string(i % 97) + "@example.com"};
      m.recipients.push_back({.address = {.name = "Recipient", .address = "to@example.com"}});
      m.recipients.push_back({.address = {.name = "Copy", .address = "cc@example.com"}, .type = 2});
      m.delivery_time = pstb::filetime_from_unix(1600000000 + static_cast<std::int64_t>(i) * 60);
      m.submit_time = m.delivery_time;
      m.flags = i % 3 ? 0x01 : 0x00;
      // Subject, body and attachment use different seeds, for message index 1 the values 1, 8 and
      // 18, so their texts differ.
      m.body = words(i * 7 + 1, body_size(o, i));
      m.message_id = "<" + std::to_string(i + 1) + "@bench.example>";
      // Zero for either option turns attachments off, and testing attachment_every first also
      // guards the modulo.
      if (o.attachment_every && o.attachment && i % o.attachment_every == 0) {
        std::string data = words(i * 13 + 5, o.attachment);
        m.attachments.push_back({.filename = "attachment-" + std::to_string(i + 1) + ".txt",
                                 .data = pstb::Bytes(data.begin(), data.end()),
                                 .mime = "text/plain"});
      }
      // Deals messages round the folders in turn. The choice is remembered so that a copy joins
      // its original; the copy still uses up its own index.
      previous_folder = folders[i % folders.size()];
      stores.add_message(previous_folder, m);
      // Moves only after add_message has used m, and only when copies are wanted.
      if (o.copy_every > 1) previous = std::move(m);
    }
    // The store writer works through writer, so it must complete its part before writer closes the
    // file structure and returns the map with the final size.
    stores.finish();
    pstb::FileMap map = writer.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %llu bytes, %llu messages in %llu folders, %.2f s\n", o.out.c_str(),
                static_cast<unsigned long long>(map.file_eof), static_cast<unsigned long long>(o.messages),
                static_cast<unsigned long long>(o.folders), seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pst-build: %s\n", e.what());
    return 1;
  }
  return 0;
}

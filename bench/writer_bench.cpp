// Writing a new PST: MB/s of output, and the peak resident memory of the
// process (getrusage), for stores of n messages made on the fly, each with
// a body, recipients and (every fourth) an attachment. The writer sets its
// index entries and contents rows aside on disk, so the peak should stay
// the same whatever n; compare the peaks of the sizes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pst/writer/store_writer.h"

namespace {

using pst::LogicalProperty;
using pst::LogicalRow;
using pst::LogicalTree;
namespace logical = pst::logical;

// Each byte becomes one little-endian UTF-16 unit by adding a zero byte, which is right for ASCII
// only; "Hi" gives 48 00 69 00, with no terminator.
std::vector<std::uint8_t> utf16(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (char c : s) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

LogicalProperty prop(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  return {.value = std::move(value), .prop_id = id, .prop_type = type};
}

// The message depends on `i` alone, so every run writes the same data.
LogicalTree message(std::size_t i) {
  const std::string n = std::to_string(i);
  LogicalTree m{.nid = 0, .node = logical::Properties{}, .subnodes = {}, .raw = {}};
  auto& props = std::get<logical::Properties>(m.node).properties;
  // Properties are listed in ascending ID order. The body has 1,500 to 4,499 characters, twice
  // that in bytes: message 3,100 gets 1,600 characters, or 3,200 bytes.
  props = {prop(0x001A, 0x001F, utf16("IPM.Note")), prop(0x0037, 0x001F, utf16("Message number " + n)),
           prop(0x0E07, 0x0003, {1, 0, 0, 0}), prop(0x1000, 0x001F, utf16(std::string(1500 + i % 3000, 'b')))};
  // Cells stand in the order of `columns`, and the last one repeats `row_id`.
  logical::Table recipients{.columns = {0x0C150003, 0x3001001F, 0x3003001F, 0x67F20003}, .rows = {}};
  for (std::uint32_t r = 0; r < 3; ++r) {
    recipients.rows.push_back({.cells = {std::vector<std::uint8_t>{1, 0, 0, 0}, utf16("Person " + std::to_string(r)),
                                         utf16("person" + std::to_string(r) + "@example.com"),
                                         std::vector<std::uint8_t>{static_cast<std::uint8_t>(r), 0, 0, 0}},
                               .row_id = r});
  }
  m.subnodes.push_back({.nid = 0x692, .node = std::move(recipients), .subnodes = {}, .raw = {}});
  // Messages 0, 4, 8 and so on get an attachment of 30,000 bytes. The table row's ID, 0x25, is the
  // NID of the attachment's subnode.
  if (i % 4 == 0) {
    logical::Table table{.columns = {0x37050003, 0x67F20003}, .rows = {}};
    table.rows.push_back(
        {.cells = {std::vector<std::uint8_t>{1, 0, 0, 0}, std::vector<std::uint8_t>{0x25, 0, 0, 0}}, .row_id = 0x25});
    m.subnodes.insert(
        m.subnodes.begin(),
        {.nid = 0x25,
         .node = logical::Properties{.properties = {prop(0x3701, 0x0102, std::vector<std::uint8_t>(30000, 0x41)),
                                                    prop(0x3705, 0x0003, {1, 0, 0, 0})}},
         .subnodes = {},
         .raw = {}});
    // Placed second, so the subnodes stay in ascending NID order: 0x25, 0x671, 0x692.
    m.subnodes.insert(m.subnodes.begin() + 1, {.nid = 0x671, .node = std::move(table), .subnodes = {}, .raw = {}});
  }
  return m;
}

// Linux gives `ru_maxrss` in KiB. It is the high-water mark of the whole process and never falls,
// so a size also shows the peak of the sizes run before it.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WriteStore(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  // The process ID keeps two benches running at once from writing the same file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("writer-bench-" + std::to_string(::getpid()) + ".pst");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto writer = pst::writer::StoreWriter::create(path, {});
    if (!writer) state.SkipWithError(writer.error().to_string().c_str());
    logical::Properties folder{.properties = {prop(0x3001, 0x001F, utf16("Inbox"))}};
    const std::uint32_t inbox = *writer->add_folder(writer->ipm_subtree(), folder);
    for (std::size_t i = 0; i < count; ++i) {
      // The message is a temporary, freed before the next one is made, so the bench's own memory
      // does not grow with `count`. Building it is part of the measured time.
      if (auto added = writer->add_message(inbox, message(i)); !added) state.SkipWithError("add_message failed");
    }
    auto written = writer->finish();
    if (!written) state.SkipWithError(written.error().to_string().c_str());
    // Summed over the iterations, since SetBytesProcessed takes the total of the run.
    bytes += written->size_bytes;
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["messages"] = static_cast<double>(count);
}
// The sizes go up because the peak cannot fall: a small store after a large one would report the
// large one's peak.
BENCHMARK(BM_WriteStore)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

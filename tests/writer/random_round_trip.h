// The body of random_round_trip, for the one file of each program that uses it.
#pragma once

#include <memory>

#include "pst/format/messaging/store.h"
#include "pst/reader/check.h"
#include "pst/reader/file.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/embedded.h"
#include "pst/writer/store_writer.h"
#include "random_messages.h"

namespace pst::writer::testing {

// Turns the input bytes into a set of messages, writes them to one folder of a new store, then
// checks the file and compares each message read back with the one written. The result is empty on
// success and otherwise gives the reason for the first failure. Messages are matched by position,
// so the folder must list them in the order they were added.
inline std::string random_round_trip(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir) {
  const std::vector<LogicalTree> messages = RandomMessages(bytes).messages();
  const std::filesystem::path path = dir / "random.pst";
  // A run that failed after finish() leaves its file behind, and create() refuses a path that
  // exists.
  std::filesystem::remove(path);
  // The first input byte also picks the encoding: odd, or no input at all, gives permute; even
  // gives none.
  auto writer =
      StoreWriter::create(path, {.encoding = bytes.empty() || bytes[0] % 2 ? Encoding::permute : Encoding::none});
  if (!writer) return writer.error().to_string();
  logical::Properties folder;
  folder.properties.push_back({.value = {'F', 0}, .prop_id = 0x3001, .prop_type = 0x001F});
  auto inbox = writer->add_folder(writer->ipm_subtree(), folder);
  if (!inbox) return inbox.error().to_string();
  for (const LogicalTree& m : messages) {
    if (auto added = writer->add_message(*inbox, m); !added) return added.error().to_string();
  }
  if (auto done = writer->finish(); !done) return done.error().to_string();

  const Report report = inspect_path(path.string(), make_open_options());
  if (report.status != ReportStatus::Passed) {
    std::string why = "check: ";
    for (const Note& n : report.errors) why += n.message + "; ";
    for (const Note& n : report.warnings) why += n.message + "; ";
    return why;
  }
  auto source = FileSource::open(path);
  if (!source) return "cannot open the output";
  auto file = PstFile::open(std::make_unique<FileSource>(std::move(*source)), make_open_options());
  if (!file) return file.error().to_string();
  auto store = read_message_store(*file);
  if (!store) return store.error().to_string();
  const StoreFolder* found = nullptr;
  for (const StoreFolder& f : store->folders)
    if (f.name == "F") found = &f;
  if (found == nullptr || found->messages.size() != messages.size()) return "messages missing";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto read = read_node_tree(*file, found->messages[i], file->options());
    if (!read) return read.error().to_string();
    LogicalTree expected = comparable(messages[i]);
    LogicalTree got = comparable(std::move(*read));
    // The NID is taken from the tree read back, so the top-level NID never counts as a difference.
    expected.nid = got.nid;
    if (!(expected == got)) return "message " + std::to_string(i) + " differs";
  }
  std::filesystem::remove(path);
  return {};
}

}  // namespace pst::writer::testing

// Where the writer loop (`write_messages`, driver.h) takes the messages it
// writes. A copy of PSTs reads its plan's messages ahead on threads
// (read_ahead.h); an import reads mail files and lays each message out as
// a PST stores it (import/read.h). Either way the loop only writes what it
// is given, records it for the proof, and asks the source what a refusal
// costs: so there is one loop, and what differs between a copy and an
// import (its progress, its warnings, which messages it plans) stays with
// the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/copy/planned_messages.h"
#include "engine/copy/tree_digest.h"
#include "engine/run/run_report.h"
#include "pst/reader/logical.h"
#include "pst/writer/error.h"
#include "pst/writer/store_writer.h"

namespace pst::engine {

// The output's planned folders, made in plan order as the messages reach
// them: a source makes the folders up to a message's own before it reads
// that message, so that a folder that cannot be made is said first.
class OutputFolders {
 public:
  // The first `count` planned folders made (those not made yet, in order);
  // else the issues that end the run.
  [[nodiscard]] virtual tl::expected<void, std::vector<Issue>> make_first(std::size_t count) = 0;

 protected:
  ~OutputFolders() = default;
};

class MessageSource {
 public:
  struct Message {
    std::size_t folder = 0;  // the planned folder it goes in
    LogicalTree tree;
    TreeDigest digest{};      // what the proof sets the copy against (`WrittenPlan::proof`)
    PlannedMessage source{};  // recorded with the written message
    // `tree` laid out already (StoreWriter::prepare), when the source did
    // so; `tree` is then empty.
    std::optional<writer::PreparedMessage> prepared;
  };

  virtual ~MessageSource() = default;

  // Once the new store exists, before the first message.
  [[nodiscard]] virtual tl::expected<void, std::vector<Issue>> begin(writer::StoreWriter& /*writer*/) { return {}; }
  // The next message, in the order written; none past the last. Issues end
  // the run.
  [[nodiscard]] virtual tl::expected<std::optional<Message>, std::vector<Issue>> next(OutputFolders& folders) = 0;
  // `message` (its tree given back) written as node `nid` and recorded.
  virtual void written(const Message& message, std::uint32_t nid) = 0;
  // The writer refused `message` for itself (its size, its shape): the
  // issues that end the run, or none where it costs only itself.
  [[nodiscard]] virtual std::optional<std::vector<Issue>> refused(const Message& message, const WriterError& error) = 0;
  // The issues of a write that failed (the file, the store, a folder, the
  // record); `item` names what was written.
  [[nodiscard]] virtual std::vector<Issue> write_failed(const WriterError& error, const std::string& item) const = 0;
  // The report's name of `message`.
  [[nodiscard]] virtual std::string item(const Message& message) const = 0;
  // A tree `next` handed out, written or not.
  virtual void give_back(LogicalTree tree) = 0;
  // After the last message and every folder, before the index is written.
  [[nodiscard]] virtual tl::expected<void, std::vector<Issue>> end(writer::StoreWriter& /*writer*/) { return {}; }
};

}  // namespace pst::engine

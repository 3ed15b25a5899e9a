// The driver that every writing operation shares: it writes a copy plan
// into the plan's partial file through the PST writer, keeping of each
// message only its new NID and the digest of its source, then proves the
// output:
//
//   opens             our reader opens it and reads its message store
//   integrity check   the whole check of the file finds no error
//   messages compared every message read back equals its source, walked
//                     through its subnode tree on both sides
//                     (message_walk.h): every property, every subnode
//   counts match      every planned folder is there with its messages
//
// Only a proven output is renamed to its final name (by the caller, through
// its PendingOutput); the report gets the checks, the output's record and
// the check's warnings. An output whose messages only differ, each a
// warning, is proven where the plan says a differing message costs only
// itself (`WrittenPlan::differing`).
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/copy/copy_plan.h"
#include "engine/copy/message_source.h"
#include "engine/copy/tree_digest.h"
#include "engine/copy/written_messages.h"
#include "engine/run/inputs.h"
#include "engine/run/progress.h"
#include "engine/run/run_report.h"
#include "engine/run/safe_output.h"
#include "pst/writer/store_writer.h"

namespace pst::engine {

struct OutputSettings {
  writer::Encoding encoding = writer::Encoding::permute;
  bool remove_password = false;
};

struct WrittenPlan {
  std::vector<std::uint32_t> folders;  // the output NID of each planned folder
  // Every message in the order written; a folder's in plan order.
  WrittenMessages messages;
  writer::Written written;
  OpenOptions open_options;  // what opens the output: its password kept or not
  // What each message's digest is of: the source message's walk
  // (message_walk.h), set against the copy's; or, where the source is no
  // PST (an import), the tree handed to the writer, set against the copy
  // read back the same way.
  enum class Proof : std::uint8_t { walk, tree } proof = Proof::walk;
  // What a message whose copy reads back but differs costs. A copy of a PST
  // is lossless or it failed: the run, and the output is removed. A
  // conversion of mail files (an import) costs only that message: a PST-E011
  // warning names it and what differs, and the output keeps the others.
  enum class Differing : std::uint8_t { fails_run, warns } differing = Differing::fails_run;
  // Where the sources are no PST (an import): the report's names of the
  // given messages, in their order, and the trees they were written from,
  // read again, each handed to `each` with its place among them (one that
  // cannot be read again is left out); unset, a message is named by its
  // folder and NID and its source is read from `sources`.
  std::function<std::vector<std::string>(std::span<const PlannedMessage> messages)> source_names;
  std::function<void(std::span<const PlannedMessage> messages,
                     const std::function<void(std::size_t at, const LogicalTree& tree)>& each)>
      source_trees;
  std::optional<std::size_t> password_input;  // the input whose password the output asks for
};

// Leaves messages out of a copy as they are read, so that choosing them
// costs no read of its own: `key` runs on the readers' threads, `keep` on
// the writer's, once a planned message in plan order (its folder, its
// place there). The caller drops the messages left out from the plan
// before the output is proven.
struct MessageFilter {
  std::function<TreeDigest(const LogicalTree&)> key;
  std::function<bool(std::size_t folder, std::size_t message, const TreeDigest& key)> keep;
  // A message whose own read fails (not the proof's walk of it) is left out
  // too, and the copy goes on, when this answers true; on the writer's
  // thread. Unset, or false, the copy fails.
  std::function<bool(std::size_t folder, const PlannedMessage& message, const CopyError& error)> unreadable = nullptr;
};

// The writer loop: a new store of `options` at `out.partial_path()`, every
// message `source` gives written into its planned folder and recorded in
// `result` for the proof, then the index. `inputs` are read only for a
// planned folder without properties of its own. Every operation that
// writes a PST writes through it.
[[nodiscard]] tl::expected<WrittenPlan, std::vector<Issue>> write_messages(
    const CopyPlan& plan, std::span<const OpenedInput> inputs, writer::StoreOptions options, MessageSource& source,
    const PendingOutput& out, Progress& progress, WrittenPlan result);

// Writes `plan` into `out.partial_path()`, but for what `filter` leaves
// out. Errors come in the report's form: a source that cannot be read
// gives the reader's coded error and the engine's; a write that fails
// gives PST-E006 with the system's reason. Once `stop` is set the copy
// ends before its next message and fails with PST-E003 (a copy begun
// before its input was judged, which the judgement went against).
[[nodiscard]] tl::expected<WrittenPlan, std::vector<Issue>> write_plan(
    const CopyPlan& plan, std::span<const OpenedInput> inputs, const PendingOutput& out, const OutputSettings& settings,
    Progress& progress, const MessageFilter* filter = nullptr, const std::atomic<bool>* stop = nullptr);

// Runs the four checks on the written partial file, adds them and the
// output's record to `report`, and answers whether every one passed. The
// inputs are closed by then (their indexes would double the memory of the
// checks); `sources` opens one again only to say where a copy differs.
[[nodiscard]] bool verify_output(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                                 const PendingOutput& out, Progress& progress, RunReport& report);

// `verify_output` with the flush to disk waited for: true when the output
// is proven and stays as its partial file, else it is removed and the report
// keeps no record of it. For outputs renamed together (a split's parts).
bool prove_output(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                  PendingOutput& out, Progress& progress, RunReport& report);

// `prove_output`, then the output renamed to its final name when every
// check passed (and `counts.output_items` set), else removed, the report
// saying why and keeping no record of this output. True when committed.
bool prove_and_commit(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                      PendingOutput& out, Progress& progress, RunReport& report);

// The properties of node `nid` of `file` (a folder's, the store's), or none
// when the file has no such node.
[[nodiscard]] tl::expected<std::optional<logical::Properties>, CopyError> node_properties(const PstFile& file,
                                                                                          std::uint32_t nid);

}  // namespace pst::engine

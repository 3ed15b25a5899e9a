#include "engine/rewrite/shared.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pst/format/le.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"

namespace pst::engine {
namespace {

// Delivery, submit, creation and last modification time, in the order a
// message's date is taken from them.
constexpr std::uint16_t kDateOrder[] = {tag::kMessageDeliveryTime, tag::kClientSubmitTime, tag::kCreationTime,
                                        tag::kLastModificationTime};

}  // namespace

std::optional<FileIdentity> record_input(RunReport& report, const std::string& path) {
  report.inputs.push_back({path, 0});
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) report.inputs.back().size_bytes = st.st_size;
  auto id = identity_of(path);
  if (!id) report.error(code::kCannotReadInput, "cannot read the input: " + std::string(std::strerror(errno)), path);
  return id;
}

std::optional<OpenedInput> open_into(RunReport& report, const std::string& path,
                                     const std::vector<std::string>& passwords) {
  auto opened = open_input(path, passwords);
  if (!opened) {
    for (Issue& issue : opened.error()) report.errors.push_back(std::move(issue));
    return std::nullopt;
  }
  note_mended_names(report, *opened);
  return std::move(*opened);
}

std::optional<PendingOutput> prepare_into(RunReport& report, const std::string& out,
                                          std::span<const FileIdentity> inputs) {
  auto prepared = PendingOutput::prepare(out, inputs);
  if (!prepared) {
    report.errors.push_back(std::move(prepared.error()));
    return std::nullopt;
  }
  return std::move(*prepared);
}

tl::expected<MessageFacts, CopyError> message_facts(const PstFile& file, std::uint32_t nid) {
  auto ctx = open_node_properties(file, nid, "message");
  if (!ctx) return tl::unexpected(CopyError(std::move(ctx.error())));
  MessageFacts facts;
  for (std::uint16_t id : kDateOrder) {
    auto value = pc_find_property(*ctx, id, kPtypTime);
    if (!value) return tl::unexpected(CopyError(std::move(value.error())));
    if (*value && (*value)->size() == 8) facts.time = read_u64_le(**value, 0);
    if (facts.time) break;
  }
  auto size = pc_find_property(*ctx, tag::kMessageSize, kPtypInteger32);
  if (size && *size && (*size)->size() == 4) facts.size = read_u32_le(**size, 0);
  if (!facts.size) {
    for (const Bytes& block : ctx->node.heap.blocks()) facts.size += block.size();
  }
  facts.subject = strip_subject_prefix(pc_get_text(*ctx, tag::kSubject).value_or(""));
  return facts;
}

std::vector<Issue> unreadable_message(const CopyError& error, const std::string& folder_path, std::uint32_t nid) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", nid);
  const std::string item = folder_label(folder_path) + ": message " + text;
  std::vector<Issue> issues;
  if (const PstError* pst = error.pst()) {
    const Note note = note_from_error(*pst);
    issues.push_back({note.code, note.message, item});
    issues.push_back({std::string(code::kInputDamaged),
                      "a message of the input cannot be read; Repair recovers every complete message", item});
  } else {
    // No reader's code to carry the reason: it goes into the engine's own.
    issues.push_back({std::string(code::kInputDamaged),
                      "a message of the input cannot be read (" + error.to_string() +
                          "); Repair recovers every complete message",
                      item});
  }
  return issues;
}

void summarize_left_out(RunReport& report, const LeftOut& left_out) {
  if (std::string text = left_out.text(); !text.empty()) report.summary.push_back(std::move(text));
}

std::string folder_label(const std::string& path) { return path.empty() ? std::string("(top)") : path; }

namespace {

bool write_then(const CopyPlan& plan, std::span<const OpenedInput> inputs, PendingOutput& pending,
                const OutputSettings& settings, Progress& progress, RunReport& report, bool commit) {
  auto written = write_plan(plan, inputs, pending, settings, progress);
  if (!written) {
    pending.abandon();
    for (Issue& issue : written.error()) report.errors.push_back(std::move(issue));
    return false;
  }
  std::vector<InputSource> sources;
  for (const OpenedInput& input : inputs) sources.push_back({input.path, input.options});
  return commit ? prove_and_commit(plan, *written, sources, pending, progress, report)
                : prove_output(plan, *written, sources, pending, progress, report);
}

}  // namespace

bool write_proven(const CopyPlan& plan, std::span<const OpenedInput> inputs, PendingOutput& pending,
                  const OutputSettings& settings, Progress& progress, RunReport& report) {
  return write_then(plan, inputs, pending, settings, progress, report, true);
}

bool write_and_prove(const CopyPlan& plan, std::span<const OpenedInput> inputs, PendingOutput& pending,
                     const OutputSettings& settings, Progress& progress, RunReport& report) {
  return write_then(plan, inputs, pending, settings, progress, report, false);
}

}  // namespace pst::engine

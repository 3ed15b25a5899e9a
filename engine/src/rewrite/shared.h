// What split, merge and dedup share: recording and opening their inputs,
// reading a message's few facts without its subnodes, and writing one plan
// into a proven output under its final name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/safe_output.h"

namespace pst::engine {

// Adds `path` and its size to the report's inputs; answers its identity, or
// none after a PST-E002 error.
[[nodiscard]] std::optional<FileIdentity> record_input(RunReport& report, const std::string& path);

// `open_input`, its errors moved into the report.
[[nodiscard]] std::optional<OpenedInput> open_into(RunReport& report, const std::string& path,
                                                   const std::vector<std::string>& passwords);

// `PendingOutput::prepare`, its refusal moved into the report.
[[nodiscard]] std::optional<PendingOutput> prepare_into(RunReport& report, const std::string& out,
                                                        std::span<const FileIdentity> inputs);

// The few properties of a message that decide where it goes, read from its
// property context alone (attachments and recipients stay unread).
struct MessageFacts {
  std::uint64_t time = 0;  // delivery, else submit, else creation, else modification (FILETIME); 0: none
  std::uint64_t size = 0;  // PidTagMessageSize, else the bytes of its property context
  std::string subject;
};
[[nodiscard]] tl::expected<MessageFacts, CopyError> message_facts(const PstFile& file, std::uint32_t nid);

// A message that cannot be read, in the report's form: the reader's own
// code, then the engine's pointer to repair.
[[nodiscard]] std::vector<Issue> unreadable_message(const CopyError& error, const std::string& folder_path,
                                                    std::uint32_t nid);

// The summary's line of what a plan does not copy (`LeftOut::text`), when
// anything is left out: the details give the counts, the line says them.
void summarize_left_out(RunReport& report, const LeftOut& left_out);

// The folder and message of a plan named in the report's "(folder): subject" form.
[[nodiscard]] std::string folder_label(const std::string& path);

// Writes `plan` into `pending`'s partial file, proves it and renames it to
// its final name; on any failure the partial file goes and the report holds
// why. The inputs stay open.
[[nodiscard]] bool write_proven(const CopyPlan& plan, std::span<const OpenedInput> inputs, PendingOutput& pending,
                                const OutputSettings& settings, Progress& progress, RunReport& report);

// The same, but a proven output stays as its partial file, for the caller to
// rename with others once every one of them is proven.
[[nodiscard]] bool write_and_prove(const CopyPlan& plan, std::span<const OpenedInput> inputs, PendingOutput& pending,
                                   const OutputSettings& settings, Progress& progress, RunReport& report);

}  // namespace pst::engine

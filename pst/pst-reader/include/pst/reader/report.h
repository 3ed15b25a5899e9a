// The inspect report, schema version 1: the one result of an integrity
// check. It says which file was checked, what its header declares, what its
// message store and folder tree hold, how many blocks, nodes and allocation
// map pages were checked and how many failed, and every finding as a coded
// note. The check driver (pst/check.h) fills it; `to_json` writes it.
//
// As JSON every member is always present (an absent input, format or store
// is null) and the members of every object stand in ascending byte order of
// their names, at every level: engine_version, errors, errors_total, format,
// input, integrity, operation, schema_version, status, store, warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pst/format/error.h"

namespace pst {

// The error notes a report keeps; `errors_total` counts all of them.
inline constexpr std::size_t kMaxErrorNotes = 100;

enum class ReportStatus : std::uint8_t { Passed, PassedWithWarnings, Failed };

// "passed", "passed_with_warnings", "failed".
[[nodiscard]] std::string_view to_string(ReportStatus status) noexcept;

// A coded finding. `code` is "PST-", a letter and three digits: I input,
// W warning, and for errors the letter of the format library's code.
struct Note {
  std::string code;
  std::string message;

  friend bool operator==(const Note&, const Note&) = default;
};

// The error's code (the wrapped one's, for InNode) and its whole text,
// which therefore begins with the same code.
[[nodiscard]] Note note_from_error(const PstError& error);

struct ReportInput {
  std::string path;              // as the caller gave it
  std::uint64_t size_bytes = 0;  // the length the file system reported
  std::string sha256;            // 64 lower-case hexadecimal digits
};

struct ReportFormat {
  std::string variant = "unicode";  // the ANSI format never gets this far
  std::uint16_t version = 0;        // wVer: 23 or 36
  std::uint16_t client_version = 0;
  std::string crypt;  // "none", "permute" or "cyclic"
  std::uint64_t trailing_bytes = 0;
};

// One folder of the tree; its counts are its own, not its subtree's.
struct Folder {
  std::string nid;  // "0x" and upper-case hexadecimal, no leading zeros
  std::string name;
  std::uint64_t items = 0;   // PidTagContentCount
  std::uint64_t unread = 0;  // PidTagContentUnreadCount
  std::vector<Folder> folders;
};

struct StoreSummary {
  std::string name;
  std::uint64_t folder_count = 0;  // every folder below the top, the top not counted
  std::uint64_t item_count = 0;    // the sum of their content counts
  std::vector<Folder> folders;     // the children of the top of the personal folders
};

struct Check {
  bool ran = false;
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t failed = 0;
};

struct Integrity {
  Check blocks;
  Check nodes;
  Check allocation_maps;
};

struct Report {
  std::uint32_t schema_version = 1;
  std::string engine_version = "0.1.0";
  std::string operation = "inspect";
  ReportStatus status = ReportStatus::Failed;  // failed until a check says otherwise
  std::optional<ReportInput> input;
  std::optional<ReportFormat> format;
  std::optional<StoreSummary> store;
  Integrity integrity;
  std::vector<Note> warnings;  // not limited in number
  std::vector<Note> errors;    // at most kMaxErrorNotes
  std::uint64_t errors_total = 0;
};

// Failed when any error was counted, else passed_with_warnings when there is
// a warning, else passed.
[[nodiscard]] ReportStatus report_status(const Report& report) noexcept;

// The report as a JSON value whose objects keep their members sorted by name.
[[nodiscard]] nlohmann::json to_json(const Report& report);

}  // namespace pst

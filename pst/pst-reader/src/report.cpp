/*
 * Turns a finished report into the JSON value that is written out, and derives a report's overall
 * status from its errors and warnings. to_json builds the whole value from one small converter per
 * record type, with array_of and or_null applying those converters to lists and optional parts.
 * Nothing here keeps state or changes the report.
 */
#include "pst/reader/report.h"

namespace pst {
namespace {

using Json = nlohmann::json;

// nlohmann::json keeps object members in a std::map, whose order is the
// byte order of the names the report must be written in; the members are
// therefore set here in the order of the record, not of the text.

template <class T, class Convert>
Json array_of(const std::vector<T>& items, Convert convert) {
  // Starting from an explicit array makes an empty list come out as []; a default Json would stay
  // null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(convert(item));
  return out;
}

template <class T, class Convert>
Json or_null(const std::optional<T>& value, Convert convert) {
  // An absent value becomes null, so its key stays in the object.
  return value ? convert(*value) : Json(nullptr);
}

// The library reads a braced list as an object only when each element is a pair starting with a
// string.
Json note_json(const Note& note) { return {{"code", note.code}, {"message", note.message}}; }

Json check_json(const Check& check) {
  return {{"ran", check.ran}, {"total", check.total}, {"checked", check.checked}, {"failed", check.failed}};
}

// Passes itself to array_of, so it recurses once per nesting level; a leaf folder ends with
// "folders": [].
Json folder_json(const Folder& folder) {
  return {{"nid", folder.nid},
          {"name", folder.name},
          {"items", folder.items},
          {"unread", folder.unread},
          {"folders", array_of(folder.folders, folder_json)}};
}

Json input_json(const ReportInput& input) {
  return {{"path", input.path}, {"size_bytes", input.size_bytes}, {"sha256", input.sha256}};
}

Json format_json(const ReportFormat& format) {
  return {{"variant", format.variant},
          {"version", format.version},
          {"client_version", format.client_version},
          {"crypt", format.crypt},
          {"trailing_bytes", format.trailing_bytes}};
}

Json store_json(const StoreSummary& store) {
  return {{"name", store.name},
          {"folder_count", store.folder_count},
          {"item_count", store.item_count},
          {"folders", array_of(store.folders, folder_json)}};
}

}  // namespace

std::string_view to_string(ReportStatus status) noexcept {
  switch (status) {
    case ReportStatus::Passed: return "passed";
    case ReportStatus::PassedWithWarnings: return "passed_with_warnings";
    // Shares the final return, so a value outside the enum also reads "failed".
    case ReportStatus::Failed: break;
  }
  return "failed";
}

Note note_from_error(const PstError& error) { return {std::string(diagnostic_code(error)), error.to_string()}; }

// Tests the errors_total count, not the errors list: a total of 3 with an empty list is Failed,
// while 0 with one warning is PassedWithWarnings.
ReportStatus report_status(const Report& report) noexcept {
  if (report.errors_total > 0) return ReportStatus::Failed;
  return report.warnings.empty() ? ReportStatus::Passed : ReportStatus::PassedWithWarnings;
}

// Writes report.status as stored without calling report_status, so it must be set beforehand.
Json to_json(const Report& report) {
  return {{"schema_version", report.schema_version},
          {"engine_version", report.engine_version},
          {"operation", report.operation},
          {"status", to_string(report.status)},
          {"input", or_null(report.input, input_json)},
          {"format", or_null(report.format, format_json)},
          {"store", or_null(report.store, store_json)},
          {"integrity",
           {{"blocks", check_json(report.integrity.blocks)},
            {"nodes", check_json(report.integrity.nodes)},
            {"allocation_maps", check_json(report.integrity.allocation_maps)}}},
          {"warnings", array_of(report.warnings, note_json)},
          {"errors", array_of(report.errors, note_json)},
          {"errors_total", report.errors_total}};
}

}  // namespace pst

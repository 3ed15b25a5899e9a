// The report as JSON: every member present, the members of every object in
// byte order of their names, the status rule.
#include <gtest/gtest.h>

#include "pst/reader/report.h"

namespace pst {
namespace {

// Errors outrank warnings: a nonzero errors_total gives Failed even with a warning in the list,
// and a warning alone gives PassedWithWarnings.
TEST(Report, TheStatusFollowsTheCountsAndTheWarnings) {
  Report r;
  // A fresh report counts as Passed here, although its own `status` member starts as failed, as
  // the dump in the next test shows. The computed status has to be stored before the report is
  // written.
  EXPECT_EQ(report_status(r), ReportStatus::Passed);
  r.warnings.push_back({"PST-W001", "PST-W001: 5 bytes after the declared end of file"});
  EXPECT_EQ(report_status(r), ReportStatus::PassedWithWarnings);
  r.errors_total = 250;  // the count decides, not the notes kept
  EXPECT_EQ(report_status(r), ReportStatus::Failed);
  EXPECT_EQ(to_string(ReportStatus::PassedWithWarnings), "passed_with_warnings");
}

TEST(Report, AReportWithNothingWritesEveryMemberInNameOrder) {
  // dump() without an indent writes a single line, compared byte for byte, so adding or renaming a
  // member breaks this text. Unset format, input and store are written as null, not left out.
  EXPECT_EQ(to_json(Report{}).dump(),
            R"({"engine_version":"0.1.0","errors":[],"errors_total":0,"format":null,"input":null,)"
            R"("integrity":{"allocation_maps":{"checked":0,"failed":0,"ran":false,"total":0},)"
            R"("blocks":{"checked":0,"failed":0,"ran":false,"total":0},)"
            R"("nodes":{"checked":0,"failed":0,"ran":false,"total":0}},)"
            R"("operation":"inspect","schema_version":1,"status":"failed","store":null,"warnings":[]})");
}

TEST(Report, EveryRecordWritesItsMembersInNameOrder) {
  Report r;
  // The stored status is written as it stands: errors_total is 1 below, for which report_status
  // gives Failed, and the text still says passed_with_warnings.
  r.status = ReportStatus::PassedWithWarnings;
  r.input = ReportInput{.path = "C:\\mail\\a \"b\".pst", .size_bytes = 271360, .sha256 = "ab"};
  r.format = ReportFormat{.version = 36, .client_version = 19, .crypt = "cyclic", .trailing_bytes = 7};
  Folder inner{.nid = "0x2A2", .name = "Tab\there\x01 \xC3\xA9", .items = 1, .unread = 0};
  r.store =
      StoreSummary{.name = "Store",
                   .folder_count = 2,
                   .item_count = 4,
                   .folders = {Folder{.nid = "0x8022", .name = "Inbox", .items = 3, .unread = 2, .folders = {inner}}}};
  // This total is 2^64 - 1, which would lose its digits if it went through a signed integer or a
  // double.
  r.integrity.blocks = {.ran = true, .total = 18446744073709551615ull, .checked = 3, .failed = 1};
  r.warnings = {{"PST-W002", "PST-W002: node 0x8022: x"}};
  r.errors = {{"PST-N013", "PST-N013: block 0x4: CRC mismatch"}};
  r.errors_total = 1;
  EXPECT_EQ(to_json(r).dump(),
            R"({"engine_version":"0.1.0","errors":[{"code":"PST-N013","message":"PST-N013: block 0x4: CRC mismatch"}],)"
            R"("errors_total":1,"format":{"client_version":19,"crypt":"cyclic","trailing_bytes":7,"variant":"unicode",)"
            R"("version":36},"input":{"path":"C:\\mail\\a \"b\".pst","sha256":"ab","size_bytes":271360},)"
            R"("integrity":{"allocation_maps":{"checked":0,"failed":0,"ran":false,"total":0},)"
            R"("blocks":{"checked":3,"failed":1,"ran":true,"total":18446744073709551615},)"
            R"("nodes":{"checked":0,"failed":0,"ran":false,"total":0}},"operation":"inspect","schema_version":1,)"
            R"("status":"passed_with_warnings","store":{"folder_count":2,"folders":[{"folders":[{"folders":[],)"
            R"("items":1,"name":"Tab\there\u0001 é","nid":"0x2A2","unread":0}],"items":3,"name":"Inbox",)"
            R"("nid":"0x8022","unread":2}],"item_count":4,"name":"Store"},)"
            R"("warnings":[{"code":"PST-W002","message":"PST-W002: node 0x8022: x"}]})");
}

TEST(Report, ANoteFromAnErrorRepeatsItsCode) {
  // Wrapping an error in a node adds "(in node 0x21)" to the message but keeps the inner code,
  // here PST-N012.
  const PstError inner = err::BlockNotFound{0x44};
  EXPECT_EQ(note_from_error(PstError::in_node(inner, 0x21)),
            (Note{"PST-N012", "PST-N012: block 0x44 not in block B-tree (in node 0x21)"}));
}

}  // namespace
}  // namespace pst

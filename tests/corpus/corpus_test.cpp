// Every operation over every real file in the shared fixtures, against a
// table of what each gives (tests/corpus/expectations.json) and against what
// Debian's readers (pffexport, readpst) read from the same store.
//
// For a store: inspect, convert, export as EML, MBOX and MSG, the repair
// scan (and the run where the scan finds damage), a split dry run and both
// dedup counts; each operation's exit, status, error and warning codes and
// counts, and per folder the messages each of our outputs holds beside what
// each peer reads. For a mail file: its import alone, and one import of them
// all together. What is observed must equal the table, so that a result
// that changes either way fails until the table is brought along.
//
// Nothing a peer reads may be missing from ours, unless the table's "known"
// names the folder (or "*" for every folder of the file) with the reason;
// a "known" gap that no longer shows fails too, so that it is taken out of
// the table when it closes.
//
// QUELLBOX_CORPUS_RECORD=DIR writes what is observed to DIR, one JSON file
// per case, and checks nothing (tests/corpus/README.md says how the table is
// brought up to date from them).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../builder-tests/external.h"
#include "../engine/engine_harness.h"

namespace {

namespace fs = std::filesystem;
using pst::engine::testing::Json;
using pst::engine::testing::run_pst;
using pst::engine::testing::TempDir;
using pstb::testing::shell_quoted;

const fs::path kFixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
const fs::path kTable = fs::path(QUELLBOX_SOURCE_DIR) / "tests/corpus/expectations.json";

const std::vector<std::string> kStoreFolders = {"pst", "ost", "corpus/pst"};
const std::vector<std::string> kMailFolders = {"msg", "eml", "mbox", "corpus/mail"};

// Fixture paths relative to the fixtures folder, sorted.
std::vector<std::string> files_in(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kFixtures / folder, ec)) {
      if (e.is_regular_file()) out.push_back(fs::path(folder) / e.path().filename());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string test_name(const std::string& path) {
  std::string name;
  for (char c : path) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

const Json& table() {
  static const Json t = [] {
    std::ifstream in(kTable);
    Json j = Json::parse(in, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }();
  return t;
}

// A member of an object, or null (a const json's [] must not be asked for
// what it does not hold).
const Json& member(const Json& j, const char* key) {
  static const Json none;
  return j.is_object() && j.contains(key) ? j[key] : none;
}

// Codes with how often each occurs, from a report's "errors" or "warnings".
Json code_counts(const Json& list) {
  Json out = Json::object();
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    const std::string code = e.value("code", "?");
    out[code] = out.value(code, 0) + 1;
  }
  return out;
}

// "a/b" -> items of each folder of a report's folder tree.
void flatten(const Json& folders, const std::string& prefix, std::map<std::string, std::int64_t>& out) {
  if (!folders.is_array()) return;
  for (const Json& f : folders) {
    const std::string path = prefix.empty() ? f.value("name", "") : prefix + "/" + f.value("name", "");
    out[path] += f.value("items", 0);
    flatten(member(f, "folders"), path, out);
  }
}

// What one run of the engine shows: exit, status, codes, the counts that
// are not zero, and the folders of its first output.
Json summary(const pst::engine::testing::Result& r, std::map<std::string, std::int64_t>* folders = nullptr) {
  Json s = Json::object();
  s["exit"] = r.exit;
  if (!r.report.is_object()) {
    s["report"] = "none";
    return s;
  }
  s["status"] = r.report.value("status", "");
  s["errors"] = code_counts(member(r.report, "errors"));
  s["warnings"] = code_counts(member(r.report, "warnings"));
  Json counts = Json::object();
  for (const auto& [k, v] : member(r.report, "counts").items()) {
    if (v.is_number() && v.get<std::int64_t>() != 0) counts[k] = v;
  }
  s["counts"] = counts;
  const Json& outputs = member(r.report, "outputs");
  if (folders && outputs.is_array() && !outputs.empty()) flatten(member(outputs[0], "folders"), "", *folders);
  return s;
}

// pffexport's items by folder: below "Top of Personal Folders" by path,
// elsewhere under "<root>/". Embedded messages (under an item) are not
// counted.
std::map<std::string, std::int64_t> pffexport_folders(const std::string& file, const fs::path& work, Json& status) {
  std::map<std::string, std::int64_t> out;
  const fs::path target = work / "pff";
  const auto r =
      pstb::testing::run("pffexport -q -m items -t " + shell_quoted(target.string()) + " " + shell_quoted(file));
  status = r.status == 0 ? 0 : 1;
  static const std::regex item(
      "(Message|Contact|Appointment|DistributionList|Task|Note|Meeting|Activity|Document)[0-9]{5}");
  const fs::path root = target.string() + ".export";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory() || !std::regex_match(it->path().filename().string(), item)) continue;
    it.disable_recursion_pending();
    std::string folder = it->path().parent_path().lexically_relative(root).string();
    const std::string top = "Top of Personal Folders";
    if (folder == top) {
      folder = "";
    } else if (folder.starts_with(top + "/")) {
      folder = folder.substr(top.size() + 1);
    } else {
      folder = "<root>/" + folder;
    }
    ++out[folder];
  }
  return out;
}

// readpst's items by folder (-e: a file an item; -D: deleted items too),
// below the folder it names after the store.
std::map<std::string, std::int64_t> readpst_folders(const std::string& file, const fs::path& work, Json& status) {
  std::map<std::string, std::int64_t> out;
  const fs::path target = work / "readpst";
  fs::create_directories(target);
  const auto r =
      pstb::testing::run("readpst -q -e -D -j 0 -o " + shell_quoted(target.string()) + " " + shell_quoted(file));
  status = r.status == 0 ? 0 : 1;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = it->path().parent_path().lexically_relative(target);
    auto part = rel.begin();
    if (part == rel.end()) continue;
    fs::path below;
    for (++part; part != rel.end(); ++part) below /= *part;
    ++out[below.string()];
  }
  return out;
}

// python3-pypff's (libpff's) reading of every folder from the store's root
// (tests/corpus/pypff_folders.py); an object with "error" where it cannot
// open the file.
Json libpff_folders(const std::string& file) {
  const auto r = pstb::testing::run("/usr/bin/python3 " +
                                    shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/corpus/pypff_folders.py") +
                                    " " + shell_quoted(file) + " 2>/dev/null");
  Json j = Json::parse(r.output, nullptr, false);
  return j.is_object() ? j : Json{{"error", "no answer"}};
}

// Python's email (strict policy), mailbox and olefile on one of our
// archives (tests/engine/zip_readers.py): the messages each reads and their
// attachments; exit 1 where a parse reported defects.
Json read_export(const fs::path& zip, const std::string& format) {
  if (!fs::exists(zip)) return Json{{"archive", "none"}};
  const auto r = pstb::testing::run("/usr/bin/python3 " +
                                    shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/zip_readers.py") +
                                    " " + shell_quoted(zip.string()) + " " + format + " 2>/dev/null");
  const Json list = Json::parse(r.output, nullptr, false);
  Json out{{"exit", r.status == 0 ? 0 : 1}};
  if (!list.is_array()) return out;
  std::int64_t attachments = 0, without_sender = 0;
  for (const Json& m : list) {
    attachments += static_cast<std::int64_t>(member(m, "attachments").size());
    without_sender += member(m, "from") == "";
  }
  out["messages"] = list.size();
  out["attachments"] = attachments;
  // A From without an address (an empty group) is not a valid sender.
  if (format != "msg") out["without_sender_address"] = without_sender;
  return out;
}

class Store : public ::testing::TestWithParam<std::string> {};
class Mail : public ::testing::TestWithParam<std::string> {};

bool recording() { return std::getenv("QUELLBOX_CORPUS_RECORD") != nullptr; }

// Compares or records what a case observed.
void settle(const std::string& section, const std::string& key, const Json& observed) {
  if (const char* dir = std::getenv("QUELLBOX_CORPUS_RECORD")) {
    fs::create_directories(dir);
    std::ofstream(fs::path(dir) / (test_name(section + "/" + key) + ".json"))
        << Json{{"section", section}, {"file", key}, {"observed", observed}}.dump(1) << "\n";
    GTEST_SKIP() << "recorded";
  }
  const Json& sec = member(table(), section.c_str());
  ASSERT_TRUE(sec.is_object() && sec.contains(key)) << key << " has no row in " << kTable << "; what it gives:\n"
                                                    << observed.dump(1);
  Json expected = sec[key];
  expected.erase("known");
  expected.erase("notes");
  for (const auto& [op, value] : observed.items()) {
    EXPECT_EQ(expected.value(op, Json()), value) << key << ": " << op << " is not what the table says";
  }
  for (const auto& [op, value] : expected.items()) {
    EXPECT_TRUE(observed.contains(op)) << key << ": " << op << " is in the table but was not observed";
  }
}

bool peers_available() {
  return pstb::testing::tool_available("pffexport") && pstb::testing::tool_available("readpst") &&
         pstb::testing::run("/usr/bin/python3 -c 'import pypff, olefile'").status == 0;
}

TEST_P(Store, EveryOperationAgainstTheTableAndThePeers) {
  if (!peers_available()) GTEST_SKIP() << "pff-tools, pst-utils, python3-pypff or python3-olefile is not installed";
  const std::string rel = GetParam();
  const std::string file = (kFixtures / rel).string();
  TempDir dir;
  const fs::path work = dir.path();
  Json observed = Json::object();
  std::map<std::string, std::map<std::string, std::int64_t>> folders;  // folder -> reader -> items

  {
    std::map<std::string, std::int64_t> ours;
    const auto r = pstb::testing::run(std::string(QUELLBOX_INSPECT_TOOL) + " " + shell_quoted(file) + " 2>/dev/null");
    Json report = Json::parse(r.output, nullptr, false);
    Json s = Json::object();
    s["exit"] = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    if (report.is_object()) {
      s["status"] = report.value("status", "");
      s["errors"] = code_counts(member(report, "errors"));
      flatten(member(member(report, "store"), "folders"), "", ours);
    } else {
      s["report"] = "none";
    }
    observed["inspect"] = s;
    for (const auto& [f, n] : ours) folders[f]["inspect"] = n;
  }
  auto op = [&](const std::string& name, std::vector<std::string> args, bool has_folders) {
    std::map<std::string, std::int64_t> ours;
    args.insert(args.begin() + 1, "--json");
    args.push_back("--");
    args.push_back(file);
    const auto r = run_pst(args);
    observed[name] = summary(r, has_folders ? &ours : nullptr);
    for (const auto& [f, n] : ours) folders[f][name] = n;
    return r;
  };
  op("convert", {"convert", "--out", (work / "convert.pst").string()}, true);
  for (const std::string format : {"eml", "mbox", "msg"}) {
    op("export_" + format, {"export", "--format", format, "--out", (work / (format + ".zip")).string()}, true);
  }
  // What independent readers make of each archive: every message the
  // export counted, read.
  bool exports_short = false;
  for (const std::string format : {"eml", "mbox", "msg"}) {
    Json read = read_export(work / (format + ".zip"), format);
    const Json& counts = member(observed["export_" + format], "counts");
    if (read.contains("messages") && read["messages"] != counts.value("output_items", 0)) {
      read["short"] = true;
      exports_short = true;
    }
    observed["export_" + format]["read_back"] = read;
  }
  const auto scan = op("repair_scan", {"repair"}, false);
  if (const Json& details = member(scan.report, "details"); details.is_object()) {
    observed["repair_scan"]["damage"] = details.value("status", "");
    observed["repair_scan"]["recoverable"] = member(details, "counts");
    if (details.value("status", "") != "no_damage" && scan.report.value("status", "") != "failed") {
      op("repair_run", {"repair", "--out", (work / "repaired.pst").string()}, true);
    }
  }
  op("split_dry_run", {"split", "--dry-run", "--by", "month", "--out", (work / "parts").string()}, false);
  op("dedup_count_exact", {"dedup", "--mode", "exact", "--scope", "store"}, false);
  op("dedup_count_content", {"dedup", "--mode", "content", "--scope", "store"}, false);

  Json peer_status = Json::object();
  for (const auto& [f, n] : pffexport_folders(file, work, peer_status["pffexport"])) folders[f]["pffexport"] = n;
  for (const auto& [f, n] : readpst_folders(file, work, peer_status["readpst"])) folders[f]["readpst"] = n;
  // libpff from the root, and over our copy: the attachments, and what
  // lies beside the top of the personal folders.
  const Json source = libpff_folders(file);
  const Json copy = fs::exists(work / "convert.pst") ? libpff_folders((work / "convert.pst").string()) : Json::object();
  peer_status["libpff"] = source.contains("error") ? 1 : 0;
  std::map<std::string, std::pair<Json, Json>> attachments;  // folder -> [count, bytes] of source and copy
  for (const auto& [f, row] : source.items()) {
    if (f == "error") continue;
    folders[f]["libpff"] = row.value("messages", 0);
    if (row.value("attachments", 0) > 0) attachments[f].first = {row["attachments"], row["attachment_bytes"]};
  }
  for (const auto& [f, row] : copy.items()) {
    if (f == "error") continue;
    if (row.value("messages", 0) > 0) folders[f]["convert_read"] = row.value("messages", 0);
    if (row.value("attachments", 0) > 0) attachments[f].second = {row["attachments"], row["attachment_bytes"]};
  }
  observed["peers"] = peer_status;

  // Per folder: one number where all our outputs agree, else each.
  Json by_folder = Json::object();
  for (const auto& [f, readers] : folders) {
    Json row = Json::object();
    std::int64_t peer = 0;
    std::set<std::int64_t> ours_values;
    std::map<std::string, std::int64_t> ours;
    // Our reports' counts, and libpff's of our copy ("convert_read").
    for (const std::string reader :
         {"inspect", "convert", "convert_read", "export_eml", "export_mbox", "export_msg", "repair_run"}) {
      if (reader == "repair_run" && !observed.contains("repair_run")) continue;
      if (reader == "convert_read" && !fs::exists(work / "convert.pst")) continue;
      const auto it = readers.find(reader);
      ours[reader] = it == readers.end() ? 0 : it->second;
      ours_values.insert(ours[reader]);
    }
    if (ours_values.size() == 1) {
      row["ours"] = *ours_values.begin();
    } else {
      for (const auto& [reader, n] : ours) row[reader] = n;
    }
    for (const std::string peer_name : {"pffexport", "readpst", "libpff"}) {
      const auto it = readers.find(peer_name);
      row[peer_name] = it == readers.end() ? 0 : it->second;
      peer = std::max(peer, row[peer_name].get<std::int64_t>());
    }
    bool short_of_a_peer = *ours_values.begin() < peer;
    if (const auto a = attachments.find(f); a != attachments.end()) {
      // Attachments and their bytes as libpff reads them, in the source and
      // in our copy.
      const Json none = Json::array({0, 0});
      row["attachments"] = a->second.first.is_null() ? none : a->second.first;
      row["attachments_in_copy"] = a->second.second.is_null() ? none : a->second.second;
      short_of_a_peer |= row["attachments_in_copy"][0] < row["attachments"][0] ||
                         row["attachments_in_copy"][1] < row["attachments"][1];
    }
    if (short_of_a_peer) row["short"] = true;
    if (*ours_values.rbegin() == 0 && peer == 0 && !row.contains("attachments")) continue;  // empty everywhere
    by_folder[f.empty() ? "<top>" : f] = row;
  }
  observed["folders"] = by_folder;
  settle("stores", rel, observed);
  if (recording() || HasFatalFailure()) return;

  // Nothing a peer reads is missing, unless the table knows why; and what
  // it knows still shows.
  const Json& in_table = member(member(member(table(), "stores"), rel.c_str()), "known");
  const Json known = in_table.is_object() ? in_table : Json::object();
  bool any_short = exports_short;
  EXPECT_TRUE(!exports_short || known.contains("*") || known.contains("exports"))
      << rel << ": an independent reader reads fewer messages in an archive than the export wrote";
  for (const auto& [f, row] : by_folder.items()) {
    if (!row.contains("short")) continue;
    any_short = true;
    EXPECT_TRUE(known.contains(f) || known.contains("*"))
        << rel << ": folder " << f << " holds fewer messages in our outputs than a peer reads: " << row.dump();
  }
  for (const auto& [f, why] : known.items()) {
    if (f == "*") {
      EXPECT_TRUE(any_short) << rel << ": the known gap " << why << " no longer shows: take it out of the table";
    } else {
      EXPECT_TRUE(by_folder.contains(f) && by_folder[f].contains("short"))
          << rel << ": the known gap of " << f << " (" << why << ") no longer shows: take it out of the table";
    }
  }
}

// Python's email, mailbox or olefile on one mail file
// (tests/corpus/mail_input.py): its messages and attachments.
Json read_mail_input(const std::string& file) {
  const auto r = pstb::testing::run("/usr/bin/python3 " +
                                    shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/corpus/mail_input.py") +
                                    " " + shell_quoted(file) + " 2>/dev/null");
  const Json j = Json::parse(r.output, nullptr, false);
  return j.is_object() ? j : Json{{"error", "no answer"}};
}

// The import of one file, and what libpff reads in the store it made
// against what independent readers find in the file.
TEST_P(Mail, ImportAlone) {
  if (!peers_available()) GTEST_SKIP() << "pff-tools, pst-utils, python3-pypff or python3-olefile is not installed";
  const std::string rel = GetParam();
  const std::string file = (kFixtures / rel).string();
  TempDir dir;
  const fs::path out = dir.path() / "in.pst";
  const auto r = run_pst({"import", "--json", "--out", out.string(), "--", file});
  Json observed = summary(r);
  observed["input"] = read_mail_input(file);
  Json read = Json::object();
  if (fs::exists(out)) {
    std::int64_t messages = 0, attachments = 0;
    const Json folders = libpff_folders(out.string());
    for (const auto& [f, row] : folders.items()) {
      if (!row.is_object()) continue;
      messages += row.value("messages", 0);
      attachments += row.value("attachments", 0);
    }
    read = {{"messages", messages}, {"attachments", attachments}};
  }
  const bool short_of_input = read.value("messages", 0) < observed["input"].value("messages", 0) ||
                              read.value("attachments", 0) < observed["input"].value("attachments", 0);
  if (short_of_input) read["short"] = true;
  observed["read_back"] = read;
  settle("mail", rel, observed);
  if (recording() || HasFatalFailure()) return;
  const Json& known = member(member(member(table(), "mail"), rel.c_str()), "known");
  EXPECT_TRUE(!short_of_input || known.is_string())
      << rel << ": the store imported holds fewer messages or attachments than the file: " << observed.dump();
  EXPECT_TRUE(short_of_input || !known.is_string())
      << rel << ": the known gap " << known << " no longer shows: take it out of the table";
}

// Every mail file in one import: as many messages as the files alone gave.
TEST(CorpusMail, ImportAllTogether) {
  const std::vector<std::string> files = files_in(kMailFolders);
  if (files.empty()) GTEST_SKIP() << "no fixtures at " << kFixtures;
  TempDir dir;
  std::vector<std::string> args{"import", "--json", "--out", (dir.path() / "all.pst").string(), "--"};
  for (const std::string& f : files) args.push_back((kFixtures / f).string());
  const auto r = run_pst(args);
  const Json observed = summary(r);
  settle("together", "all mail files", observed);
  if (recording() || HasFatalFailure()) return;
  std::int64_t alone = 0;
  for (const auto& [f, row] : member(table(), "mail").items()) alone += member(row, "counts").value("output_items", 0);
  EXPECT_EQ(observed["counts"].value("output_items", 0), alone) << "together, the files give what they give alone";
}

// The table holds a row for every fixture, and none for a file that is gone.
TEST(CorpusTable, ARowForEveryFixture) {
  if (files_in(kStoreFolders).empty()) GTEST_SKIP() << "no fixtures at " << kFixtures;
  for (const auto& [section, files] :
       {std::pair{"stores", files_in(kStoreFolders)}, std::pair{"mail", files_in(kMailFolders)}}) {
    std::set<std::string> present(files.begin(), files.end());
    for (const std::string& f : files) EXPECT_TRUE(member(table(), section).contains(f)) << f << " has no row";
    for (const auto& [f, row] : member(table(), section).items())
      EXPECT_TRUE(present.contains(f)) << f << " is no longer a fixture";
  }
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) { return test_name(info.param); }

INSTANTIATE_TEST_SUITE_P(Corpus, Store, ::testing::ValuesIn(files_in(kStoreFolders)), param_name);
INSTANTIATE_TEST_SUITE_P(Corpus, Mail, ::testing::ValuesIn(files_in(kMailFolders)), param_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Store);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Mail);

}  // namespace

// Every byte a message owns survives every operation that copies messages:
// OLE objects (attachment method 6, whose PidTagAttachDataObject names a
// subnode), subnodes of NID types no code names, and both inside embedded
// messages. Builder stores in version 23, version 36 and the OST layout go
// through convert, repair, split, merge and dedup; the outputs pass our
// proof, and pffexport, readpst and python3-pypff read the same objects out
// of source and output. A copy of the engine with a fault built in
// (tests/faulty-engine) shows the proof finds what the copy leaves out.
#include <gmock/gmock.h>

#include <cstdlib>

#include "../builder-tests/external.h"
#include "engine_harness.h"
#include "pst/mail/msg_writer.h"
#include "pstb/store.h"
#include "store_compare.h"

namespace pst::engine::testing {
namespace {

using pstb::testing::shell_quoted;
using ::testing::HasSubstr;
using ::testing::Not;

pstb::Attachment ole(const std::string& name, std::size_t size, std::uint8_t seed, std::uint8_t nid_type = 0x1F) {
  return {.filename = name, .object = pattern(size, seed), .object_nid_type = nid_type};
}

// A subnode of NID type 0x17, which nothing names, with one of its own.
pstb::Node unnamed_subnode(std::size_t size) {
  pstb::Node n;
  n.nid = (0x40u << 5) | 0x17;
  n.data = pstb::NodeData::of(pattern(size, 9));
  pstb::Node inner;
  inner.nid = (0x41u << 5) | 0x16;
  inner.data = pstb::NodeData::of(pattern(300, 4));
  n.subnodes.push_back(inner);
  return n;
}

// An OLE object over several blocks, one in a subnode of a NID type no code
// names, a message with such a subnode that nothing names, and an embedded
// message holding an OLE object and such a subnode.
pstb::Store fidelity_store(bool ost) {
  pstb::Store s;
  s.name = "Fidelity";
  pstb::Folder inbox{.name = "Inbox"};
  pstb::Message with_ole = mail("OLE object");
  with_ole.attachments.push_back(ole("Picture (Device Independent Bitmap)", 20000, 1));
  with_ole.attachments.push_back({.filename = "plain.bin", .data = pattern(700, 2)});
  with_ole.attachments.push_back(ole("Package", 900, 3, 0x15));
  inbox.messages.push_back(with_ole);
  pstb::Message unnamed = mail("Unnamed subnode");
  unnamed.subnodes.push_back(unnamed_subnode(12000));
  inbox.messages.push_back(unnamed);
  auto inner = std::make_shared<pstb::Message>(mail("Inner with OLE"));
  inner->attachments.push_back(ole("Inner object", 9000, 5));
  inner->subnodes.push_back(unnamed_subnode(100));
  pstb::Message outer = mail("Embedded holding OLE");
  outer.attachments.push_back({.filename = "Inner", .embedded = inner});
  inbox.messages.push_back(outer);
  inbox.messages.push_back(mail("Plain"));
  s.folders.push_back(inbox);
  if (ost) {
    s.file.client = pstb::Client::Ost;
    s.layout = pstb::StoreLayout::OstMailbox;
  }
  return s;
}

struct Layout {
  std::string label;
  pstb::Layout layout;
  bool ost = false;
};

const Layout kLayouts[] = {
    {"v23", pstb::Layout::Unicode512}, {"v36", pstb::Layout::Unicode4K}, {"ost", pstb::Layout::Unicode4K, true}};

// One run of an operation over `in`, writing into `dir`; answers the report
// and the PST files written.
struct OpRun {
  Result result;
  std::vector<std::string> outputs;
};

const std::vector<std::string> kOperations = {"convert", "repair", "split", "merge", "dedup"};

OpRun run_operation(const std::string& op, const std::string& in, const TempDir& dir,
                    const std::string& engine = QUELLBOX_ENGINE) {
  std::vector<std::string> args{op, "--json", "--progress"};
  std::vector<std::string> inputs{in};
  if (op == "split") {
    const std::string parts = dir / "parts";
    fs::create_directories(parts);
    args.insert(args.end(), {"--out", parts, "--by", "year"});
  } else {
    args.insert(args.end(), {"--out", dir / (op + ".pst")});
  }
  if (op == "merge") {
    // The second input is a small store of its own.
    pstb::Store other;
    pstb::Folder f{.name = "Other"};
    f.messages.push_back(mail("from the other file"));
    other.folders.push_back(f);
    inputs.push_back(save(pstb::build(other, pstb::Layout::Unicode512), dir / "other.pst"));
    args.insert(args.end(), {"--folders", "separate"});
  }
  if (op == "dedup") args.insert(args.end(), {"--mode", "exact", "--scope", "store"});
  args.push_back("--");
  args.insert(args.end(), inputs.begin(), inputs.end());
  OpRun r{run_pst(args, std::nullopt, engine), {}};
  if (r.result.report.is_object()) {
    for (const Json& o : r.result.report["outputs"]) r.outputs.push_back(o["path"]);
  }
  return r;
}

const Json* check_named(const Json& report, const std::string& name) {
  for (const Json& c : report["checks"]) {
    if (c["name"] == name) return &c;
  }
  return nullptr;
}

// The bytes of every attachment pffexport writes of a file, by name, in
// order: folder layouts differ between an OST and the PST it becomes.
std::multiset<std::string> pffexport_attachments(const std::string& file, const std::string& target) {
  const auto r = pstb::testing::run("pffexport -q -m all -f all -t " + shell_quoted(target) + " " + shell_quoted(file));
  EXPECT_EQ(r.status, 0) << r.output;
  std::multiset<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(target + ".export")) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.find("/Attachments/") == std::string::npos) continue;
    const std::string data = pstb::testing::read_text(entry.path());
    out.insert(entry.path().filename().string() + " " + std::to_string(data.size()) + " " + sha256_of(path));
  }
  return out;
}

std::size_t readpst_parts(const std::string& file, const std::string& target) {
  fs::create_directories(target);
  const auto r = pstb::testing::run("readpst -q -S -D -j 0 -o " + shell_quoted(target) + " " + shell_quoted(file));
  EXPECT_EQ(r.status, 0) << r.output;
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) n += entry.is_regular_file();
  return n;
}

// What python3-pypff reads of every OLE object (attachment method 6) of a
// file, embedded messages' included: its size and digest, sorted.
std::string pypff_objects(const std::string& file) {
  static const char* script = R"PY(
import hashlib, sys, pypff
def method(att):
    for rs in att.record_sets:
        for e in rs.entries:
            if e.entry_type == 0x3705:
                return e.get_data_as_integer()
out = []
def message(m):
    for i in range(m.number_of_attachments):
        a = m.get_attachment(i)
        if method(a) == 6:
            data = a.read_buffer(a.size)
            out.append("%d %s" % (a.size, hashlib.sha256(data).hexdigest()))
def folder(f):
    for i in range(f.number_of_sub_messages):
        message(f.get_sub_message(i))
    for i in range(f.number_of_sub_folders):
        folder(f.get_sub_folder(i))
p = pypff.file()
p.open(sys.argv[1])
folder(p.get_root_folder())
print("\n".join(sorted(out)))
)PY";
  const std::string path = file + ".pypff.py";
  std::ofstream(path) << script;
  const auto r = pstb::testing::run("/usr/bin/python3 " + shell_quoted(path) + " " + shell_quoted(file) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

std::string sha256_of_bytes(const pstb::Bytes& bytes) {
  TempDir dir;
  const std::string path = dir / "bytes";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return sha256_of(path);
}

bool tools_available() {
  return pstb::testing::tool_available("pffexport") && pstb::testing::tool_available("readpst") &&
         pstb::testing::run("/usr/bin/python3 -c 'import pypff'").status == 0;
}

TEST(Fidelity, EveryCopyingOperationCarriesObjectsAndUnnamedSubnodes) {
  const bool peers = tools_available();
  for (const Layout& layout : kLayouts) {
    TempDir dir;
    const std::string in = save(pstb::build(fidelity_store(layout.ost), layout.layout), dir / "in.pst");
    const auto source_attachments = peers ? pffexport_attachments(in, dir / "in") : std::multiset<std::string>{};
    const std::size_t source_parts = peers ? readpst_parts(in, dir / "readpst-in") : 0;
    const std::string source_objects = peers ? pypff_objects(in) : std::string();
    if (peers) {
      // The top messages' OLE objects (libpff opens no embedded message;
      // pffexport writes the one inside it).
      EXPECT_EQ(std::count(source_objects.begin(), source_objects.end(), '\n'), 2) << source_objects;
    }
    for (const std::string& op : kOperations) {
      SCOPED_TRACE(layout.label + " " + op);
      const OpRun r = run_operation(op, in, dir);
      ASSERT_EQ(r.result.exit, 0) << r.result.err << r.result.out;
      const Json* compared = check_named(r.result.report, "messages compared");
      ASSERT_NE(compared, nullptr);
      EXPECT_TRUE((*compared)["passed"].get<bool>()) << compared->dump();
      ASSERT_EQ(r.outputs.size(), 1u);
      const std::string& out = r.outputs[0];
      // Our own check of the output, as a separate run.
      const OpenedFile copy = open_for_test(out);
      ASSERT_TRUE(copy.file);
      if (op != "merge") expect_same_content(in, out);
      if (!peers) continue;
      auto attachments = pffexport_attachments(out, dir / (op + "-pff"));
      if (op == "merge") {
        // The second file's message has no attachments; the rest is the source's.
        EXPECT_EQ(attachments, source_attachments);
      } else {
        EXPECT_EQ(attachments, source_attachments);
        EXPECT_EQ(readpst_parts(out, dir / (op + "-readpst")), source_parts);
      }
      EXPECT_EQ(pypff_objects(out), source_objects);
      fs::remove(out);
      fs::remove_all(dir / "parts");
    }
  }
}

// Every real store of other programs through every copying operation: the
// proof's walk finds each output whole. (A file named .pst that is not one
// is refused before any copy, and the protected ones need passwords nobody
// knows.)
TEST(Fidelity, RealFilesThroughEveryCopyingOperation) {
  std::vector<std::string> stores;
  const fs::path fixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
  for (const fs::path& folder : {fixtures / "pst", fixtures / "ost", fixtures / "corpus" / "pst"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("password")) continue;
      if (pstb::testing::read_text(entry.path()).substr(0, 4) != "!BDN") continue;
      stores.push_back(entry.path().string());
    }
  }
  std::sort(stores.begin(), stores.end());
  ASSERT_GE(stores.size(), 20u);
  for (const std::string& in : stores) {
    for (const std::string& op : kOperations) {
      SCOPED_TRACE(in + " " + op);
      TempDir dir;
      const OpRun r = run_operation(op, in, dir);
      ASSERT_EQ(r.result.exit, 0) << r.result.err << r.result.out;
      // A split of a store without messages writes no part.
      if (op == "split" && r.result.report["counts"]["input_items"] == 0) continue;
      const Json* compared = check_named(r.result.report, "messages compared");
      ASSERT_NE(compared, nullptr) << r.result.out;
      EXPECT_TRUE((*compared)["passed"].get<bool>()) << compared->dump();
      EXPECT_FALSE(r.outputs.empty());
    }
  }
}

// The copy with a fault built in loses part of every message; the proof's
// own walk of source and output finds it in every operation, and the run
// fails without leaving an output.
TEST(Fidelity, TheProofFindsWhatTheCopyLeavesOut) {
  struct Fault {
    std::string name;
    std::string expected;  // in the check's detail
  };
  const Fault faults[] = {{"drop-raw", "names subnode 0x003F, which the message does not have"},
                          {"drop-unnamed", "differs from its source: the copy lacks or changed: message subnode 0x817"},
                          {"truncate", "differs from its source: the copy lacks or changed: message property"}};
  TempDir dir;
  const std::string in = save(pstb::build(fidelity_store(false), pstb::Layout::Unicode512), dir / "in.pst");
  for (const Fault& fault : faults) {
    ::setenv("QUELLBOX_COPY_FAULT", fault.name.c_str(), 1);
    for (const std::string& op : kOperations) {
      SCOPED_TRACE(fault.name + " " + op);
      const OpRun r = run_operation(op, in, dir, QUELLBOX_FAULTY_ENGINE);
      EXPECT_EQ(r.result.exit, 1) << r.result.err << r.result.out;
      ASSERT_TRUE(r.result.report.is_object()) << r.result.err;
      const Json* compared = check_named(r.result.report, "messages compared");
      ASSERT_NE(compared, nullptr) << r.result.out;
      EXPECT_FALSE((*compared)["passed"].get<bool>()) << compared->dump();
      if (!fault.expected.empty()) {
        EXPECT_THAT((*compared)["detail"].get<std::string>(), HasSubstr(fault.expected));
      }
      EXPECT_THAT(error_codes(r.result.report), ::testing::Contains("PST-E011"));
      EXPECT_TRUE(r.outputs.empty());
      for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".partial")) << name;
        if (op != "merge") {
          EXPECT_NE(name, op + ".pst");
        }
      }
      fs::remove_all(dir / "parts");
    }
  }
  ::unsetenv("QUELLBOX_COPY_FAULT");
  // Without a fault the same engine copies the store whole.
  const OpRun r = run_operation("convert", in, dir, QUELLBOX_FAULTY_ENGINE);
  EXPECT_EQ(r.result.exit, 0) << r.result.out;
}

// An OLE object's storage as a store holds it: a compound file, here one
// our MSG writer makes, with a property stream and a value stream.
pstb::Bytes compound_object() {
  mail::MailMessage m;
  m.properties.properties.push_back({.value = {'o', 0, 'l', 0, 'e', 0}, .prop_id = 0x0037, .prop_type = 0x001F});
  m.properties.properties.push_back({.value = pattern(5000, 8), .prop_id = 0x1013, .prop_type = 0x0102});
  return mail::write_msg(m);
}

// EML and MSG export carry every OLE object: Python's email reads it as an
// attachment of its own with its bytes (inside the attached message too);
// olefile finds it in the MSG as the attachment's __substg1.0_3701000D
// storage with the object's streams, and msgreader reads the file.
TEST(Fidelity, MailExportCarriesOleObjects) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.label);
    TempDir dir;
    pstb::Store s = fidelity_store(layout.ost);
    const pstb::Bytes object = compound_object();
    s.folders[0].messages[0].attachments[0].object = object;
    const std::string in = save(pstb::build(s, layout.layout), dir / "in.pst");
    for (const std::string format : {"eml", "msg"}) {
      SCOPED_TRACE(format);
      const std::string zip = dir / (format + ".zip");
      const Result r = run_pst({"export", "--json", "--format", format, "--out", zip, "--", in});
      ASSERT_EQ(r.exit, 0) << r.err << r.out;
      EXPECT_TRUE(r.report["warnings"].empty()) << r.report["warnings"].dump();
      const std::string unpacked = dir / (format + "-files");
      ASSERT_EQ(pstb::testing::run("/usr/bin/python3 -m zipfile -e " + shell_quoted(zip) + " " + shell_quoted(unpacked))
                    .status,
                0);
      const std::string script = dir / "read.py";
      std::ofstream(script) << (format == "eml" ? R"PY(
import email, email.policy, hashlib, pathlib, sys
out = []
def walk(msg, depth):
    if msg.defects: out.append("defects %r" % msg.defects)
    for part in msg.iter_parts() if msg.is_multipart() else []:
        if part.get_content_type() == "message/rfc822":
            walk(part.get_payload()[0], depth + 1)
        elif part.is_multipart():
            walk(part, depth)
        elif part.get_filename():
            data = part.get_payload(decode=True)
            out.append("%d %s %s %d %s" % (depth, part.get_filename(), part.get_content_type(), len(data), hashlib.sha256(data).hexdigest()[:16]))
for path in sorted(pathlib.Path(sys.argv[1]).rglob("*.eml")):
    walk(email.message_from_bytes(path.read_bytes(), policy=email.policy.strict), 0)
print("\n".join(sorted(out)))
)PY"
                                                : R"PY(
import hashlib, olefile, pathlib, sys
out = []
for path in sorted(pathlib.Path(sys.argv[1]).rglob("*.msg")):
    ole = olefile.OleFileIO(str(path))
    for entry in ole.listdir(streams=True, storages=True):
        name = "/".join(entry)
        if "__substg1.0_3701000D" in name and ole.get_type(entry) == olefile.STGTY_STREAM:
            data = ole.openstream(entry).read()
            out.append("%s %d %s" % (name, len(data), hashlib.sha256(data).hexdigest()[:16]))
print("\n".join(sorted(out)))
)PY");
      const auto read = pstb::testing::run("/usr/bin/python3 " + shell_quoted(script) + " " + shell_quoted(unpacked));
      ASSERT_EQ(read.status, 0) << read.output;
      if (format == "eml") {
        const std::string sha = sha256_of_bytes(object).substr(0, 16);
        EXPECT_THAT(read.output, HasSubstr("0 Picture (Device Independent Bitmap) application/octet-stream " +
                                           std::to_string(object.size()) + " " + sha));
        EXPECT_THAT(read.output, HasSubstr("0 Package application/octet-stream 900 "));
        EXPECT_THAT(read.output, HasSubstr("1 Inner object application/octet-stream 9000 "));
        EXPECT_THAT(read.output, Not(HasSubstr("defects")));
      } else {
        // The object's own value stream, inside the attachment's object storage.
        const std::string sha = sha256_of_bytes(pattern(5000, 8)).substr(0, 16);
        EXPECT_THAT(read.output,
                    HasSubstr("__attach_version1.0_#00000000/__substg1.0_3701000D/__substg1.0_10130102 5000 " + sha));
        const fs::path tool = fs::path(QUELLBOX_SOURCE_DIR) / "tests/engine/msgreader";
        if (fs::exists(tool / "node_modules/@kenjiuno/msgreader") && pstb::testing::tool_available("node")) {
          std::string command = "node " + shell_quoted((tool / "read_msg.js").string());
          for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
            if (e.path().extension() == ".msg") command += " " + shell_quoted(e.path().string());
          }
          const auto msgreader = pstb::testing::run(command);
          ASSERT_EQ(msgreader.status, 0) << msgreader.output;
          EXPECT_THAT(msgreader.output, Not(HasSubstr("\"error\"")));
          EXPECT_THAT(msgreader.output, HasSubstr("\"OLE object\""));
          EXPECT_THAT(msgreader.output, HasSubstr("Package:900"));
        }
      }
    }
  }
}

// Damaged object references: the message is named with a coded error and no
// output is left, never a crash, a hang or an object of 0 bytes.
TEST(Fidelity, BrokenObjectReferencesNameTheMessage) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.label);
    TempDir dir;
    // An object value naming a subnode the attachment does not have.
    pstb::Store missing = fidelity_store(layout.ost);
    pstb::Attachment dangling = ole("Dangling", 100, 7);
    pstb::Bytes names_nothing = {0xFF, 0x7F, 0x00, 0x00, 100, 0, 0, 0};
    dangling.object.reset();
    dangling.method = 6;
    dangling.extra.set(0x3701, 0x000D, names_nothing);
    missing.folders[0].messages[3].attachments.push_back(dangling);
    const std::string in = save(pstb::build(missing, layout.layout), dir / "missing.pst");
    for (const std::string op : {"convert", "dedup"}) {
      const OpRun r = run_operation(op, in, dir);
      EXPECT_EQ(r.result.exit, 1) << r.result.out;
      ASSERT_TRUE(r.result.report.is_object());
      const std::string errors = r.result.report["errors"].dump();
      EXPECT_THAT(errors, HasSubstr("names subnode 0x7FFF"));
      EXPECT_THAT(errors, HasSubstr("Inbox: message 0x"));
      EXPECT_TRUE(r.outputs.empty());
    }
    // Export: EML keeps the message with a note on the object; MSG, which
    // would write the object's storage, leaves the message out naming it.
    for (const std::string format : {"eml", "msg"}) {
      const std::string zip = dir / (format + ".zip");
      const Result r = run_pst({"export", "--json", "--format", format, "--out", zip, "--", in});
      EXPECT_EQ(r.exit, 3) << r.out;
      ASSERT_TRUE(r.report.is_object());
      const std::string warnings = r.report["warnings"].dump();
      if (format == "eml") {
        EXPECT_THAT(warnings, HasSubstr("attachment Dangling not exported: an OLE object whose data is missing"));
      } else {
        EXPECT_THAT(warnings, HasSubstr("names subnode 0x7FFF, which it does not have"));
      }
      EXPECT_TRUE(fs::exists(zip));
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing

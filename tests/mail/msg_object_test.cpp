// An OLE object in an MSG file (attachment method 6, its data the storage
// __substg1.0_3701000D) reads as the compound file a store keeps it as:
// every stream and storage with each storage's class, the real file's and
// one made here; damaged or outsized object storages stay bounded, keep
// what reads and say what they leave out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "ole_msg.h"
#include "pst/mail/msg_reader.h"

namespace pst::mail {
namespace {

namespace fs = std::filesystem;
using testing::class_id;
using testing::ClassId;
using ::testing::HasSubstr;
using testing::nested_object;
using testing::OleBytes;
using testing::OleEntry;
using testing::pattern;

OleBytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return OleBytes(std::istreambuf_iterator<char>(in), {});
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// What libgsf reads of a storage: a line an entry, by path, with a
// storage's class and a stream's bytes.
void list(GsfInfile* dir, const std::string& path, std::set<std::string>& out) {
  guint8 class_id[16] = {};
  gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(dir), class_id);
  out.insert("storage " + path + " " + hex(class_id));
  for (int i = 0; i < gsf_infile_num_children(dir); ++i) {
    const std::string name = path + "/" + gsf_infile_name_by_index(dir, i);
    testing::detail::Owned<GsfInput> child(gsf_infile_child_by_index(dir, i));
    ASSERT_TRUE(child) << name;
    if (gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
      list(GSF_INFILE(child.get()), name, out);
    } else {
      OleBytes data(static_cast<std::size_t>(gsf_input_size(child.get())));
      if (!data.empty()) {
        ASSERT_TRUE(gsf_input_read(child.get(), data.size(), data.data()));
      }
      out.insert("stream " + name + " " + hex(data));
    }
  }
}

std::set<std::string> listing(const OleBytes& compound, const std::vector<std::string>& path = {}) {
  std::set<std::string> out;
  testing::detail::Owned<GsfInput> input(
      gsf_input_memory_new(compound.data(), static_cast<gsf_off_t>(compound.size()), FALSE));
  GError* error = nullptr;
  testing::detail::Owned<GsfInfile> root(gsf_infile_msole_new(input.get(), &error));
  if (error) g_error_free(error);
  EXPECT_TRUE(root);
  if (!root) return out;
  std::vector<testing::detail::Owned<GsfInput>> held;
  GsfInfile* dir = root.get();
  for (const std::string& name : path) {
    held.emplace_back(gsf_infile_child_by_name(dir, name.c_str()));
    EXPECT_TRUE(held.back()) << name;
    if (!held.back()) return out;
    dir = GSF_INFILE(held.back().get());
  }
  list(dir, "", out);
  return out;
}

// The same lines for a storage as the test gives it.
void list(const OleEntry& storage, const std::string& path, std::set<std::string>& out) {
  out.insert("storage " + path + " " + hex(storage.class_id));
  for (const OleEntry& e : storage.children) {
    if (e.stream) {
      out.insert("stream " + path + "/" + e.name + " " + hex(*e.stream));
    } else {
      list(e, path + "/" + e.name, out);
    }
  }
}

TEST(MsgObject, AnObjectStorageReadsWhole) {
  struct Case {
    std::string label;
    OleBytes file;
    std::set<std::string> expected;  // the object storage as the file holds it
  };
  const fs::path real = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "msg" / "MSG_file_with_RTF_Formatting.msg";
  std::set<std::string> made;
  list(nested_object(), "", made);
  const OleBytes real_file = read_file(real);
  const Case cases[] = {
      {"real", real_file, listing(real_file, {"__attach_version1.0_#00000000", "__substg1.0_3701000D"})},
      {"made", testing::msg_with_object("Nested", "Package", nested_object()), made},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto message = read_msg(c.file);
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_TRUE(message->notes.empty());
    ASSERT_EQ(message->attachments.size(), 1u);
    const MailAttachment& a = message->attachments[0];
    EXPECT_TRUE(a.embedded.empty());
    ASSERT_GT(a.object.size(), 512u);
    EXPECT_EQ(listing(a.object), c.expected);
    // PidTagAttachDataObject is the storage, not a value of its own.
    EXPECT_EQ(find(a.properties, 0x3701), nullptr);
  }
  // The real object holds what its program wrote: a Package's streams.
  EXPECT_THAT(cases[0].expected, ::testing::Contains(HasSubstr("storage  0c00030000000000c000000000000046")));
  EXPECT_EQ(cases[0].expected.size(), 6u);
}

// Damage made on purpose to a sound file's object storage, found by name
// in its directory.
struct Damage {
  std::string label;
  OleEntry object;
  std::function<void(OleBytes&, const std::vector<testing::DirectoryEntry>&)> damage;
  std::string note;                   // what the message's one note says
  std::vector<std::string> kept;      // entries the object keeps
  std::vector<std::string> left_out;  // and does not
};

std::size_t index_of(const std::vector<testing::DirectoryEntry>& dir, const std::string& name) {
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (dir[i].name == name) return i;
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

TEST(MsgObject, DamagedObjectStoragesStayBounded) {
  OleEntry deep{.name = {}, .stream = {}, .class_id = class_id(1), .children = {}};
  {
    OleEntry* at = &deep;
    for (int level = 0; level < 40; ++level) {
      at->children.push_back(
          {.name = "s" + std::to_string(level), .stream = {}, .class_id = class_id(2), .children = {}});
      at->children.push_back(
          {.name = "t" + std::to_string(level), .stream = pattern(10, 3), .class_id = {}, .children = {}});
      at = &at->children.front();
    }
  }
  OleEntry shared{.name = {}, .stream = {}, .class_id = class_id(4), .children = {}};
  shared.children.push_back({.name = "big", .stream = pattern(64 * 1024, 5), .class_id = {}, .children = {}});
  for (int i = 0; i < 12; ++i) {
    shared.children.push_back(
        {.name = "e" + std::to_string(10 + i), .stream = OleBytes{}, .class_id = {}, .children = {}});
  }
  OleEntry plain = nested_object();
  const std::size_t object_entry =
      index_of(testing::directory(testing::msg_with_object("Damaged", "Package", plain)), "__substg1.0_3701000D");

  const std::vector<Damage> cases = {
      {"too deep",
       deep,
       nullptr,
       "the OLE object of attachment Package is kept without 1 storage nested deeper than 16 levels",
       {"/s0/s1/s2/s3/s4/s5/s6/s7/s8/s9/s10/s11/s12/s13/s14/t15"},
       {"/s0/s1/s2/s3/s4/s5/s6/s7/s8/s9/s10/s11/s12/s13/s14/s15"}},
      // Twelve empty streams made to share the big one's sectors: more
      // bytes than four times the file, the reader's bound.
      {"streams sharing sectors",
       shared,
       [](OleBytes& file, const std::vector<testing::DirectoryEntry>& dir) {
         const testing::DirectoryEntry& big = dir[index_of(dir, "big")];
         for (int i = 0; i < 12; ++i) {
           const testing::DirectoryEntry& e = dir[index_of(dir, "e" + std::to_string(10 + i))];
           testing::set_u32(file, e.at + 0x74, big.start);
           testing::set_u32(file, e.at + 0x78, big.size);
         }
       },
       "the OLE object of attachment Package is kept without 9 streams past the bytes the file can hold",
       {"/big", "/e10"},
       {"/e21"}},
      // A storage inside the object whose child is the object again: libgsf
      // leaves out the link and what the storage held.
      {"a cycle",
       plain,
       [](OleBytes& file, const std::vector<testing::DirectoryEntry>& dir) {
         testing::set_u32(file, dir[index_of(dir, "Inner")].at + 0x4C,
                          static_cast<std::uint32_t>(index_of(dir, "__substg1.0_3701000D")));
       },
       "its compound file's directory reaches entry " + std::to_string(object_entry) + " a second time",
       {"/Middle/\x01"
        "Big"},
       {"/Middle/Inner/Contents"}},
      // A stream whose first sector lies past the file's end.
      {"a stream out of the file",
       plain,
       [](OleBytes& file, const std::vector<testing::DirectoryEntry>& dir) {
         testing::set_u32(file,
                          dir[index_of(dir,
                                       "\x01"
                                       "Big")]
                                  .at +
                              0x74,
                          0x00FFFFF0);
       },
       "the OLE object of attachment Package is kept without 1 entry that does not read",
       {"/Middle/Inner/Contents"},
       {"/Middle/\x01"
        "Big"}},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.label);
    OleBytes file = testing::msg_with_object("Damaged", "Package", c.object);
    if (c.damage) c.damage(file, testing::directory(file));
    auto message = read_msg(file);
    ASSERT_TRUE(message) << message.error().to_string();
    ASSERT_EQ(message->attachments.size(), 1u);
    const OleBytes& object = message->attachments[0].object;
    EXPECT_LE(object.size(), file.size() * 4);
    std::string all;
    for (const std::string& line : listing(object)) all += line + "\n";
    for (const std::string& name : c.kept) EXPECT_THAT(all, HasSubstr(name + " ")) << all;
    for (const std::string& name : c.left_out) EXPECT_THAT(all, ::testing::Not(HasSubstr(name + " "))) << all;
    ASSERT_EQ(message->notes.size(), 1u);
    EXPECT_THAT(message->notes[0].message, ::testing::StartsWith("read in part: "));
    EXPECT_THAT(message->notes[0].message, HasSubstr(c.note));
  }
}

}  // namespace
}  // namespace pst::mail

// Messages laid out ahead on other threads (StoreWriter::prepare) and
// placed by the writer make the file the writer makes of them itself: the
// same bytes, the same refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "../builder-tests/external.h"
#include "pst/reader/check.h"
#include "pst/writer/store_writer.h"
#include "random_messages.h"

namespace pst::writer {
namespace {

constexpr std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

LogicalProperty prop(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  return {.value = std::move(value), .prop_id = id, .prop_type = type};
}

// Messages of every shape the random sets make (recipients, attachments,
// embedded messages, values around each limit), some large enough that
// allocation maps fall among their blocks, and one of many subnodes.
std::vector<LogicalTree> messages() {
  std::vector<LogicalTree> out;
  for (std::uint8_t seed = 0; seed < 48; ++seed) {
    std::vector<std::uint8_t> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
    for (LogicalTree& m : testing::RandomMessages(bytes).messages()) out.push_back(std::move(m));
  }
  for (std::uint32_t i = 0; i < 6; ++i) {
    LogicalTree big{.nid = 0, .node = logical::Properties{}, .subnodes = {}};
    std::get<logical::Properties>(big.node).properties = {prop(0x0037, 0x001F, {'b', 0, 'i', 0, 'g', 0}),
                                                          prop(0x1000, 0x001F, testing::filled(300'000 + i, i))};
    out.push_back(std::move(big));
  }
  // More subnodes than one subnode block holds, each with values of its
  // own too large for its heap: subnode trees two levels deep, below trees.
  LogicalTree many{.nid = 0, .node = logical::Properties{{prop(0x0037, 0x001F, {'m', 0})}}, .subnodes = {}};
  for (std::uint32_t i = 1; i <= 400; ++i) {
    many.subnodes.push_back({.nid = (i << 5) | 0x05,
                             .node = logical::Properties{{prop(0x3701, 0x0102, testing::filled(5000, i))}},
                             .subnodes = {}});
  }
  out.push_back(std::move(many));
  return out;
}

enum class Path { direct, prepared, mixed };

// The messages written through `path`; each laid out on a thread of its
// own when prepared, as the copy's readers do.
std::filesystem::path write(const pstb::testing::TempDir& dir, const char* name, Path path,
                            const std::vector<LogicalTree>& all, Encoding encoding) {
  const std::filesystem::path file = dir / name;
  auto writer = StoreWriter::create(file, {.encoding = encoding, .store = {}, .record_key = kKey});
  EXPECT_TRUE(writer) << writer.error();
  auto inbox = writer->add_folder(writer->ipm_subtree(), {.properties = {prop(0x3001, 0x001F, {'I', 0})}});
  EXPECT_TRUE(inbox);
  std::size_t prepared = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    LogicalTree copy = all[i];
    std::optional<PreparedMessage> laid;
    if (path == Path::prepared || (path == Path::mixed && i % 3 != 0)) {
      std::thread([&] { laid = StoreWriter::prepare(copy, encoding); }).join();
    }
    auto added = laid ? writer->add_prepared(*inbox, std::move(*laid)) : writer->add_message(*inbox, copy);
    EXPECT_TRUE(added) << added.error();
    prepared += laid.has_value();
  }
  if (path != Path::direct) {
    EXPECT_GT(prepared, all.size() / 2);
  }
  EXPECT_TRUE(writer->finish());
  return file;
}

TEST(Prepared, MessagesLaidOutAheadMakeTheFileTheWriterMakes) {
  pstb::testing::TempDir dir;
  const std::vector<LogicalTree> all = messages();
  for (Encoding encoding : {Encoding::permute, Encoding::none}) {
    SCOPED_TRACE(encoding == Encoding::permute ? "permuted" : "plain");
    const auto direct = file_bytes(write(dir, "direct.pst", Path::direct, all, encoding));
    const auto prepared = file_bytes(write(dir, "prepared.pst", Path::prepared, all, encoding));
    const auto mixed = file_bytes(write(dir, "mixed.pst", Path::mixed, all, encoding));
    ASSERT_GT(direct.size(), 2'000'000u);  // several allocation maps' reach
    EXPECT_TRUE(direct == prepared);
    EXPECT_TRUE(direct == mixed);
    const Report report = inspect_path((dir / "prepared.pst").string(), make_open_options());
    EXPECT_EQ(report.status, ReportStatus::Passed);
    EXPECT_EQ(report.errors_total, 0u);
    for (const char* name : {"direct.pst", "prepared.pst", "mixed.pst"}) std::filesystem::remove(dir / name);
  }
}

TEST(Prepared, AMessageWithEmbeddedMessagesIsLeftToTheWriter) {
  LogicalTree attachment{.nid = 0x8025, .node = logical::Properties{}, .subnodes = {}};
  attachment.subnodes.push_back({.nid = 0x2004, .node = logical::Properties{}, .subnodes = {}});
  LogicalTree message{.nid = 0, .node = logical::Properties{}, .subnodes = {}};
  message.subnodes.push_back(std::move(attachment));
  EXPECT_FALSE(StoreWriter::prepare(message, Encoding::permute));
}

// The refusals of the writer's own path, through the prepared one: the same
// code, and the writer still usable after.
TEST(Prepared, RefusesWhatTheWriterRefuses) {
  struct Case {
    const char* name;
    LogicalTree message;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({"out of order",
                   {.nid = 0,
                    .node = logical::Properties{{prop(0x0037, 0x001F, {}), prop(0x0017, 0x0003, {1, 0, 0, 0})}},
                    .subnodes = {}},
                   "PST-X004"});
  cases.push_back({"a table", {.nid = 0, .node = logical::Table{}, .subnodes = {}}, "PST-X004"});
  cases.push_back({"a value of the wrong width",
                   {.nid = 0, .node = logical::Properties{{prop(0x0017, 0x0003, {1, 0})}}, .subnodes = {}},
                   "PST-X004"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pstb::testing::TempDir dir;
    auto writer = StoreWriter::create(dir / "out.pst", {});
    ASSERT_TRUE(writer) << writer.error();
    auto direct = writer->add_message(writer->ipm_subtree(), c.message);
    ASSERT_FALSE(direct);
    std::optional<PreparedMessage> laid = StoreWriter::prepare(c.message, Encoding::permute);
    ASSERT_TRUE(laid);
    auto prepared = writer->add_prepared(writer->ipm_subtree(), std::move(*laid));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code(), direct.error().code());
    EXPECT_EQ(prepared.error().code(), std::string(c.code)) << prepared.error();
    LogicalTree fine{.nid = 0, .node = logical::Properties{{prop(0x0037, 0x001F, {'o', 0, 'k', 0})}}, .subnodes = {}};
    laid = StoreWriter::prepare(fine, Encoding::permute);
    ASSERT_TRUE(laid);
    PreparedMessage once = std::move(*laid);
    EXPECT_TRUE(writer->add_prepared(writer->ipm_subtree(), std::move(once)));
    // What was moved from is refused, not written again.
    auto again = writer->add_prepared(writer->ipm_subtree(), std::move(*laid));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), std::string("PST-X004"));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(inspect_path((dir / "out.pst").string(), make_open_options()).status, ReportStatus::Passed);
  }
}

}  // namespace
}  // namespace pst::writer

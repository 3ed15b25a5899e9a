// Message sets made from a stream of bytes, for the writer's fuzz target and
// its seeded test: property types of every kind, values sized around every
// limit a value meets (a heap allocation, a block, a data tree level),
// recipients, attachments and embedded messages. The same bytes always give
// the same set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pst/reader/logical.h"

namespace pst::writer::testing {

// Holds a view, not a copy: the bytes must outlive the stream.
class ByteStream {
 public:
  explicit ByteStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Takes three bytes, high byte first: 01 02 03 is 66051, and next(200) gives 51. Past the end it
  // reads zeros, so an exhausted stream keeps answering 0 and generation still ends. A bound of 0
  // gives 0 but uses up its bytes all the same.
  std::uint32_t next(std::uint32_t bound) {  // in [0, bound)
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) v = (v << 8) | (at_ < bytes_.size() ? bytes_[at_++] : 0);
    return bound == 0 ? 0 : v % bound;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The last term raises each 256-byte stretch by one over the one before: with seed 1, v[0] is 31
// and v[256] is 32.
inline std::vector<std::uint8_t> filled(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return v;
}

class RandomMessages {
 public:
  explicit RandomMessages(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  // Gives one to three messages. Calls share the stream and the budget, so a second call continues
  // where the first stopped.
  std::vector<LogicalTree> messages() {
    std::vector<LogicalTree> out(1 + in_.next(3));
    for (LogicalTree& m : out) m = message(0);
    return out;
  }

 private:
  static constexpr std::uint16_t kTypes[] = {0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x000A, 0x000B, 0x0014,
                                             0x0040, 0x001E, 0x001F, 0x0048, 0x0102, 0x1003, 0x101F, 0x1102, 0x1014};
  // Around an allocation (3580), a block (8176) and two blocks.
  static constexpr std::size_t kSizes[] = {0, 1, 2, 3579, 3580, 3581, 8175, 8176, 8177, 16352, 16353};

  std::size_t budget_ = 3 << 20;  // bytes of values in one set, so that a run stays quick

  // About one size in four comes from kSizes, the others are 0 to 199. Clamping before the
  // subtraction keeps the unsigned budget from wrapping; once it is spent, values of variable
  // width come out empty.
  std::size_t value_size() {
    std::size_t size = in_.next(4) == 0 ? kSizes[in_.next(std::size(kSizes))] : in_.next(200);
    size = std::min(size, budget_);
    budget_ -= size;
    return size;
  }

  std::vector<std::uint8_t> value(std::uint16_t type) {
    const std::size_t width = fixed_width(type);
    return filled(width != 0 ? width : value_size(), in_.next(256));
  }

  // 0 means variable width, not an empty value. The multi-valued types fall there too, and fixed
  // widths do not count against the budget.
  static std::size_t fixed_width(std::uint16_t type) {
    switch (type) {
      case 0x0002: return 2;
      case 0x0003:
      case 0x0004:
      case 0x000A: return 4;
      case 0x0005:
      case 0x0006:
      case 0x0007:
      case 0x0014:
      case 0x0040: return 8;
      case 0x000B: return 1;
      case 0x0048: return 16;
      default: return 0;
    }
  }

  // The map sorts by id, as the writer refuses properties out of order, and a repeated id replaces
  // the earlier property. The result can therefore hold fewer than count.
  logical::Properties properties(std::size_t count) {
    std::map<std::uint16_t, LogicalProperty> props;
    for (std::size_t i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint16_t>(1 + in_.next(0x7FFE));
      const std::uint16_t type = kTypes[in_.next(std::size(kTypes))];
      props[id] = LogicalProperty{.value = value(type), .prop_id = id, .prop_type = type};
    }
    logical::Properties out;
    for (auto& [id, p] : props) out.properties.push_back(std::move(p));
    return out;
  }

  // Up to five random columns join the two fixed ones; the map keeps the tags sorted and unique.
  // row_ids is either empty, which numbers the rows from 0, or has at least one id per row.
  LogicalTree table(std::uint32_t nid, std::size_t rows, std::span<const std::uint32_t> row_ids) {
    std::map<std::uint32_t, bool> tags = {{0x67F20003, true}, {0x67F30003, true}};
    for (std::size_t i = in_.next(6); i > 0; --i) {
      const std::uint16_t type = kTypes[in_.next(std::size(kTypes))];
      tags[(static_cast<std::uint32_t>(1 + in_.next(0x7FFE)) << 16) | type] = true;
    }
    logical::Table t;
    for (const auto& [tag, unused] : tags) t.columns.push_back(tag);
    for (std::size_t r = 0; r < rows; ++r) {
      LogicalRow row{.cells = {}, .row_id = row_ids.empty() ? static_cast<std::uint32_t>(r) : row_ids[r]};
      for (std::uint32_t tag : t.columns) {
        // This cell must repeat the row's own id, low byte first: 0x25 is stored as 25 00 00 00.
        if (tag == 0x67F20003) {
          std::vector<std::uint8_t> id(4);
          for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(row.row_id >> (8 * b));
          row.cells.emplace_back(std::move(id));
        } else if (in_.next(5) == 0) {
          row.cells.emplace_back(std::nullopt);
        } else {
          // The cast keeps the tag's low half, the type: 0x0037001F gives 0x001F.
          row.cells.emplace_back(value(static_cast<std::uint16_t>(tag)));
        }
      }
      t.rows.push_back(std::move(row));
    }
    return LogicalTree{.nid = nid, .node = std::move(t), .subnodes = {}};
  }

  LogicalTree message(int depth) {
    LogicalTree m{.nid = 0, .node = properties(in_.next(30)), .subnodes = {}};
    // One draw in eight gives 300 to 999 recipients, the others 0 to 5. An exhausted stream lands
    // on 300.
    const std::size_t recipients = in_.next(8) == 0 ? 300 + in_.next(700) : in_.next(6);
    if (recipients > 0 || in_.next(2) == 0) m.subnodes.push_back(table(0x692, recipients, {}));
    const std::size_t attachments = in_.next(4);
    std::vector<std::uint32_t> ids;
    // The ids run 0x25, 0x45, 0x65. The table's rows and the attachment subnodes use the same
    // ones, which ties each row to its subnode.
    for (std::size_t i = 0; i < attachments; ++i) ids.push_back(static_cast<std::uint32_t>(((i + 1) << 5) | 0x05));
    if (attachments > 0) m.subnodes.push_back(table(0x671, attachments, ids));
    for (std::uint32_t id : ids) {
      LogicalTree a{.nid = id, .node = properties(in_.next(10)), .subnodes = {}};
      // Depth stops at 2, which bounds the recursion.
      if (depth < 2 && in_.next(3) == 0) {
        // Depth and attachment both enter the nid, so nested ones differ: 0x200024 for attachment
        // 0x25 at depth 0, 0x200444 for 0x45 at depth 1.
        const std::uint32_t inner = 0x200004 + (static_cast<std::uint32_t>(depth) << 10) + (id & ~0x1Fu);
        LogicalTree embedded = message(depth + 1);
        embedded.nid = inner;
        auto& props = std::get<logical::Properties>(a.node).properties;
        // A random property may already have this id; it is removed first, and lower_bound then
        // finds the place that keeps the ids sorted and unique.
        std::erase_if(props, [](const LogicalProperty& p) { return p.prop_id == 0x3701; });
        std::vector<std::uint8_t> object = filled(8, 0);
        // The first four bytes hold the embedded message's nid, low byte first: 0x200024 is 24 00
        // 20 00.
        for (int b = 0; b < 4; ++b) object[b] = static_cast<std::uint8_t>(inner >> (8 * b));
        auto at = std::lower_bound(props.begin(), props.end(), 0x3701,
                                   [](const LogicalProperty& p, int v) { return p.prop_id < v; });
        props.insert(at, LogicalProperty{.value = object, .prop_id = 0x3701, .prop_type = 0x000D});
        a.subnodes.push_back(std::move(embedded));
      }
      m.subnodes.push_back(std::move(a));
    }
    // The tables were added before the attachments, whose nids are lower; sorted, they run 0x25,
    // 0x45, 0x65, 0x671, 0x692.
    std::sort(m.subnodes.begin(), m.subnodes.end(),
              [](const LogicalTree& x, const LogicalTree& y) { return x.nid < y.nid; });
    return m;
  }

  // Every choice draws from this one stream, so adding or moving a draw changes all that follows
  // for the same bytes.
  ByteStream in_;
};

// Writes the set of `bytes` into a new store under `dir`, checks the file and
// reads every message back. Empty when all went well, else what did not.
inline std::string random_round_trip(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir);

}  // namespace pst::writer::testing

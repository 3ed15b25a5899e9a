// The columns of the tables every store has, as Outlook lays them out
// (ascending tags); the NIDs of the nodes they go into are in nids.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pst/format/ltp/table_context.h"

namespace pst::writer {

inline constexpr std::array<std::uint32_t, 13> kHierarchyColumns = {
    0x0E300003, 0x0E330014, 0x0E340102, 0x0E380003, 0x3001001F,   0x36020003,   0x36030003,
    0x360A000B, 0x3613001F, 0x66350003, 0x66360003, kTagLtpRowId, kTagLtpRowVer};

inline constexpr std::array<std::uint32_t, 27> kContentsColumns = {
    0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F, 0x0057000B, 0x0058000B,   0x0070001F,
    0x00710102, 0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E170003, 0x0E300003,   0x0E330014,
    0x0E340102, 0x0E380003, 0x0E3C0102, 0x0E3D0102, 0x10970003, 0x30080040, 0x65C60003, kTagLtpRowId, kTagLtpRowVer};

// Where the contents row's ID and version stand among its columns.
inline constexpr std::size_t kContentsRowId = kContentsColumns.size() - 2;
inline constexpr std::size_t kContentsRowVersion = kContentsColumns.size() - 1;
static_assert(kContentsColumns[kContentsRowId] == kTagLtpRowId &&
              kContentsColumns[kContentsRowVersion] == kTagLtpRowVer);

inline constexpr std::array<std::uint32_t, 13> kAssociatedColumns = {
    0x001A001F, 0x0E070003, 0x0E170003, 0x0E300003, 0x0E330014,   0x0E340102,   0x0E380003,
    0x0E3C0102, 0x0E3D0102, 0x3001001F, 0x30080040, kTagLtpRowId, kTagLtpRowVer};

inline constexpr std::array<std::uint32_t, 15> kRecipientColumns = {
    0x0C150003, 0x0E0F000B, 0x0FF90102, 0x0FFE0003, 0x0FFF0102, 0x3001001F,   0x3002001F,   0x3003001F,
    0x300B0102, 0x39000003, 0x39050003, 0x3A20001F, 0x3A40000B, kTagLtpRowId, kTagLtpRowVer};

inline constexpr std::array<std::uint32_t, 6> kAttachmentColumns = {0x0E200003, 0x3704001F,   0x37050003,
                                                                    0x370B0003, kTagLtpRowId, kTagLtpRowVer};

}  // namespace pst::writer

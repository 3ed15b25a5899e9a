#include "engine/copy/output_password.h"

#include <algorithm>
#include <vector>

#include "engine/copy/driver.h"
#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/store.h"
#include "pst/format/messaging/tags.h"

namespace pst::engine {
namespace {

// The password CRC input `input` enforces: 0 for an OST, an open PST, or a
// stored value of another form (which the reader does not check either).
tl::expected<std::uint32_t, CopyError> enforced_crc(const OpenedInput& input) {
  if (input.file.header().is_ost) return 0u;
  auto store = node_properties(input.file, kNidMessageStore);
  if (!store) return tl::unexpected(std::move(store.error()));
  if (!*store) return 0u;
  for (const LogicalProperty& p : (*store)->properties) {
    if (p.prop_id == tag::kPstPassword && p.prop_type == kPtypInteger32 && p.value.size() == 4) {
      return read_u32_le(p.value, 0);
    }
  }
  return 0u;
}

}  // namespace

tl::expected<std::optional<std::size_t>, CopyError> keep_enforced_password(logical::Properties& store,
                                                                           const CopyPlan& plan,
                                                                           std::span<const OpenedInput> inputs,
                                                                           bool remove_password) {
  std::erase_if(store.properties, [](const LogicalProperty& p) { return p.prop_id == tag::kPstPassword; });
  if (remove_password) return std::nullopt;
  // The store input first, then the others in order: every input a plan is
  // written from is one whose mail it holds.
  std::vector<std::size_t> order{plan.store_input};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i != plan.store_input) order.push_back(i);
  }
  for (const std::size_t i : order) {
    if (i >= inputs.size()) continue;
    auto crc = enforced_crc(inputs[i]);
    if (!crc) return tl::unexpected(std::move(crc.error()));
    if (*crc == 0) continue;
    LogicalProperty kept;
    kept.prop_id = tag::kPstPassword;
    kept.prop_type = kPtypInteger32;
    kept.value = {static_cast<std::uint8_t>(*crc), static_cast<std::uint8_t>(*crc >> 8),
                  static_cast<std::uint8_t>(*crc >> 16), static_cast<std::uint8_t>(*crc >> 24)};
    auto at = std::find_if(store.properties.begin(), store.properties.end(),
                           [](const LogicalProperty& p) { return p.prop_id > tag::kPstPassword; });
    store.properties.insert(at, std::move(kept));
    return i;
  }
  return std::nullopt;
}

}  // namespace pst::engine

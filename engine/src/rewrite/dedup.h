// dedup: what makes two messages copies of each other. Each message is
// reduced to a key (a SHA-256 of what must be equal), so finding copies
// holds a few bytes a message, never its contents.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pst/reader/logical.h"

namespace pst::engine {

using CopyKey = std::array<std::uint8_t, 16>;

// exact: every property and every subnode's property or row equal, but for
// those that only name a copy's own place (entry and record keys, parent,
// change tracking, last modification) and the NIDs the file gives its
// subnodes.
[[nodiscard]] CopyKey exact_key(const LogicalTree& message);

// What makes an item other than mail itself, beside its subject and text:
// a task's start, due date, status and completion; an appointment's start,
// end, recurrence and location; a contact's addresses and telephone
// numbers; a distribution list's members. Most of these are named
// properties, so each is looked up under the IDs the store's own
// name-to-ID map gives its name.
struct ContentNames {
  enum class Kind : std::uint8_t { other, task, appointment, contact, distribution_list };
  static constexpr std::size_t kKinds = 5;
  // `lowered`: a message class in lower case ("ipm.task", "ipm.schedule.meeting.request").
  [[nodiscard]] static Kind kind_of(std::string_view lowered) noexcept;
  // `map`: the store's name-to-ID map (node 0x61), null when it has none.
  [[nodiscard]] static ContentNames of_map(const logical::Properties* map);

  // By kind, each named property that counts, as the IDs the map gives it.
  std::array<std::vector<std::vector<std::uint16_t>>, kKinds> fields;
};

// content: the same message class and, by class, what makes the item
// itself (ContentNames); the same sender, recipients, submit (else
// delivery) time to the second, subject, text (the plain body, else the
// HTML's text, with line ends and runs of white space made one blank) and
// attachments (each by name and bytes, in any order), whichever way a
// program stored them.
[[nodiscard]] CopyKey content_key(const LogicalTree& message, const ContentNames& names);

}  // namespace pst::engine

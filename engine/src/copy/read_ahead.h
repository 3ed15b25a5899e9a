// Reading a plan's messages ahead of the writer. Reading a message (its
// blocks, heap, tables and subnodes) costs more than writing it, and the
// source is read at offsets from any thread, so a few threads read the
// messages in plan order while the writer takes them one by one. Each
// reader takes a run of neighbouring messages at a time, which mostly lie
// side by side in the file, so its reads stay near each other. At most
// `window` messages are read and not yet taken, and a reader starts no new
// run while those hold more than kReadBudget bytes: the memory stays
// bounded whatever the messages' sizes. The taker gives each message back
// once written, and the readers free them between their runs: freeing a
// message costs about as much as writing it, and the writer is the one
// thread everything waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "engine/copy/copy_plan.h"
#include "engine/copy/tree_digest.h"
#include "engine/run/inputs.h"
#include "pst/reader/logical.h"
#include "pst/writer/store_writer.h"
#include "support/wakeup.h"

namespace pst::engine {

// A fault the tests build into a copy of the engine (tests/faulty-engine/copy_fault.cpp)
// to show that the proof finds what the copy's own reading leaves out: run
// on every message read, before it is written. The engine itself sets none.
using CopyFault = void (*)(LogicalTree& message);
void set_copy_fault(CopyFault fault) noexcept;

// What the readers work out of each message they read, on their threads.
struct ReadWork {
  bool digest = true;                                 // ReadAhead::Item::digest
  std::function<TreeDigest(const LogicalTree&)> key;  // ReadAhead::Item::key, when set
  // The output's encoding, when the readers lay each message out for the
  // writer (ReadAhead::Item::prepared).
  std::optional<writer::Encoding> prepare;
};

class ReadAhead {
 public:
  struct Item {
    tl::expected<LogicalTree, CopyError> tree = tl::unexpected(CopyError(CopyError::CannotCopy{"not read"}));
    // The source message's walk (message_walk.h), when it was read and
    // `ReadWork::digest` asked for it.
    TreeDigest digest{};
    TreeDigest key{};         // `ReadWork::key` of the tree, when it was read and one was given
    bool unreadable = false;  // the copy's own read of the message failed (not the proof's walk of it)
    // The message laid out for the writer, when `ReadWork::prepare` asked
    // and it could be; `tree` is then left empty.
    std::optional<writer::PreparedMessage> prepared;
  };

  // A message of more than this is left to the writer: laid out here, its
  // blocks would be held beside its tree, and the peak would grow with it.
  static constexpr std::uint64_t kPrepareAtMost = std::uint64_t{8} << 20;

  static constexpr std::uint64_t kReadBudget = std::uint64_t{64} << 20;

  // `plan` and `inputs` stay as they are until the read-ahead is gone.
  ReadAhead(const CopyPlan& plan, std::span<const OpenedInput> inputs, unsigned threads, std::size_t window,
            ReadWork work = {});
  ~ReadAhead();  // stops the readers and waits for them
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next message in plan order; called once for each planned message.
  [[nodiscard]] Item next();
  // A message `next` handed out, done with: a reader frees it once a later
  // `next` wakes one (the read-ahead's end frees the last).
  void give_back(LogicalTree tree);

 private:
  void read_loop();
  // Whether a reader may take the next run; under the lock.
  [[nodiscard]] bool may_take() const noexcept;
  [[nodiscard]] std::uint64_t run_end() const noexcept;
  // Whether enough has been given back to wake a reader for; under the lock.
  [[nodiscard]] bool spent_enough() const noexcept { return spent_.size() >= 2 * run_; }

  // A place in the plan: a folder and a message in it. The plan is walked
  // where it lies, so the read-ahead costs nothing a planned message.
  struct Place {
    std::size_t folder = 0;
    PlannedMessages::iterator message;
  };
  // The place of the first planned message from folder `folder` on.
  [[nodiscard]] Place first_from(std::size_t folder) const noexcept;
  // The place of the planned message after `at`, past empty folders.
  [[nodiscard]] Place after(Place at) const noexcept;

  const CopyPlan& plan_;
  const std::uint64_t total_;        // the plan's messages
  Place place_;                      // of message `next_`
  std::vector<NamedIds> named_ids_;  // the plan's, by input
  std::span<const OpenedInput> inputs_;
  std::size_t window_;
  ReadWork work_;
  std::mutex mutex_;
  // The writer wakes a reader a run, and must not be held up doing it.
  support::Wakeup room_, ready_;
  std::size_t run_;  // messages a reader takes at a time
  struct Slot {
    std::uint64_t index = 0;
    Item item;
    std::uint64_t bytes = 0;
  };
  std::vector<std::optional<Slot>> slots_;
  std::uint64_t next_ = 0;          // the next message a reader takes
  std::uint64_t consumed_ = 0;      // messages handed out
  std::uint64_t held_ = 0;          // bytes of the messages read and not yet handed out
  std::vector<LogicalTree> spent_;  // given back, to be freed by a reader
  unsigned readers_waiting_ = 0;
  unsigned readers_left_ = 0;  // readers that have not finished
  bool taker_waiting_ = false;
  bool stop_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace pst::engine

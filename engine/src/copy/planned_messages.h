// The messages a plan puts in one folder, held compactly: a plan lists every
// message of its inputs, and eight bytes apiece would make a copy's memory
// grow with the store. A folder's NIDs mostly climb in even steps (the
// order they were made in), so they are kept in blocks: a block whose steps
// are all the same is its first NID and the step, any other holds each
// step as a zigzag varint. The input changes rarely along a list (a merge
// joins whole folders), so only the places where it changes are kept.
// Reading a message by its place decodes at most one block; walking the
// list in order decodes each step once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace pst::engine {

struct PlannedMessage {
  std::uint32_t input = 0;  // index into the run's inputs
  std::uint32_t nid = 0;    // the message's node in that input
  friend bool operator==(const PlannedMessage&, const PlannedMessage&) = default;
};

class PlannedMessages {
  struct Block {
    std::uint64_t at = 0;      // where its steps start in `steps_`
    std::uint32_t first = 0;   // NID of its first message
    std::uint32_t stride = 0;  // the one step of a block without steps of its own
  };
  struct InputRun {
    std::uint64_t from = 0;  // the place of the first message of `input`
    std::uint32_t input = 0;
  };

 public:
  static constexpr std::size_t kBlock = 128;

  class iterator {
   public:
    // Messages are made as they are read: a forward range of values.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = PlannedMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PlannedMessage;

    iterator() = default;
    PlannedMessage operator*() const noexcept { return {input_, nid_}; }
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.index_ == b.index_; }
    [[nodiscard]] std::uint64_t index() const noexcept { return index_; }

   private:
    friend class PlannedMessages;
    iterator(const PlannedMessages* list, std::uint64_t index) noexcept;
    void enter_block() noexcept;

    const PlannedMessages* list_ = nullptr;
    std::uint64_t index_ = 0;
    std::uint64_t pos_ = 0;  // the next step's place in `steps_`
    std::size_t run_ = 0;    // into `inputs_`
    std::uint32_t nid_ = 0;
    std::uint32_t input_ = 0;
    std::uint32_t stride_ = 0;
    bool uniform_ = false;  // the block is its first NID and a stride
  };
  using const_iterator = iterator;
  using value_type = PlannedMessage;

  PlannedMessages() = default;
  PlannedMessages(std::initializer_list<PlannedMessage> messages) { append(messages.begin(), messages.end()); }

  void push_back(PlannedMessage message);
  template <class It>
  void append(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  template <class It>
  void assign(It first, It last) {
    clear();
    append(first, last);
  }
  void clear() noexcept { *this = PlannedMessages(); }  // and frees the buffers

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // The message at place `i` (< size()).
  [[nodiscard]] PlannedMessage operator[](std::uint64_t i) const noexcept;
  [[nodiscard]] iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] iterator end() const noexcept { return {this, size_}; }

  // The bytes the list holds (its buffers' capacities).
  [[nodiscard]] std::size_t held_bytes() const noexcept;

  friend bool operator==(const PlannedMessages& a, const PlannedMessages& b) noexcept;

 private:
  // Whether block `b` is its first NID and a stride: it has no steps of
  // its own but more than one message.
  [[nodiscard]] bool uniform(std::size_t b) const noexcept;
  [[nodiscard]] std::uint64_t block_end(std::size_t b) const noexcept {
    return b + 1 < blocks_.size() ? blocks_[b + 1].at : steps_.size();
  }
  [[nodiscard]] std::uint32_t step_at(std::uint64_t& pos) const noexcept;

  std::vector<Block> blocks_;
  std::vector<std::uint8_t> steps_;
  std::vector<InputRun> inputs_;
  std::uint64_t size_ = 0;
  std::uint32_t last_ = 0;         // NID of the last message
  std::uint32_t open_stride_ = 0;  // the first step of the last block
  bool open_uniform_ = true;       // every step of the last block is `open_stride_`
};

}  // namespace pst::engine

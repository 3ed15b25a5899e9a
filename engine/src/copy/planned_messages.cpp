#include "engine/copy/planned_messages.h"

#include <algorithm>

namespace pst::engine {
namespace {

std::uint32_t zigzag(std::uint32_t step) noexcept {
  return (step << 1) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(step) >> 31);
}

std::uint32_t unzigzag(std::uint32_t z) noexcept { return (z >> 1) ^ (0u - (z & 1u)); }

}  // namespace

void PlannedMessages::push_back(PlannedMessage message) {
  if (inputs_.empty() || inputs_.back().input != message.input) inputs_.push_back({size_, message.input});
  const std::size_t in_block = size_ % kBlock;
  if (in_block == 0) {
    blocks_.push_back({steps_.size(), message.nid, 0});
    open_uniform_ = true;
  } else {
    const std::uint32_t step = message.nid - last_;
    if (in_block == 1) {
      open_stride_ = step;
    } else if (step != open_stride_) {
      open_uniform_ = false;
    }
    for (std::uint32_t z = zigzag(step);; z >>= 7) {
      if (z < 0x80) {
        steps_.push_back(static_cast<std::uint8_t>(z));
        break;
      }
      steps_.push_back(static_cast<std::uint8_t>(z | 0x80));
    }
    // A full block of even steps needs none of them.
    if (in_block == kBlock - 1 && open_uniform_) {
      steps_.resize(blocks_.back().at);
      blocks_.back().stride = open_stride_;
    }
  }
  last_ = message.nid;
  ++size_;
}

bool PlannedMessages::uniform(std::size_t b) const noexcept {
  const std::uint64_t count = b + 1 < blocks_.size() ? kBlock : size_ - b * kBlock;
  return count > 1 && block_end(b) == blocks_[b].at;
}

std::uint32_t PlannedMessages::step_at(std::uint64_t& pos) const noexcept {
  std::uint32_t z = 0;
  for (unsigned shift = 0; pos < steps_.size(); shift += 7) {
    const std::uint8_t byte = steps_[pos++];
    if (shift < 32) z |= std::uint32_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) break;
  }
  return unzigzag(z);
}

PlannedMessage PlannedMessages::operator[](std::uint64_t i) const noexcept {
  const std::size_t b = static_cast<std::size_t>(i / kBlock);
  const std::uint32_t j = static_cast<std::uint32_t>(i % kBlock);
  std::uint32_t nid = blocks_[b].first;
  if (uniform(b)) {
    nid += blocks_[b].stride * j;
  } else {
    std::uint64_t pos = blocks_[b].at;
    for (std::uint32_t k = 0; k < j; ++k) nid += step_at(pos);
  }
  auto run = std::upper_bound(inputs_.begin(), inputs_.end(), i,
                              [](std::uint64_t at, const InputRun& r) { return at < r.from; });
  return {std::prev(run)->input, nid};
}

std::size_t PlannedMessages::held_bytes() const noexcept {
  return blocks_.capacity() * sizeof(Block) + steps_.capacity() + inputs_.capacity() * sizeof(InputRun);
}

bool operator==(const PlannedMessages& a, const PlannedMessages& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

PlannedMessages::iterator::iterator(const PlannedMessages* list, std::uint64_t index) noexcept
    : list_(list), index_(index) {
  if (index_ < list_->size_) {
    enter_block();
    input_ = list_->inputs_.front().input;
  }
}

void PlannedMessages::iterator::enter_block() noexcept {
  const std::size_t b = static_cast<std::size_t>(index_ / kBlock);
  const Block& block = list_->blocks_[b];
  nid_ = block.first;
  pos_ = block.at;
  stride_ = block.stride;
  uniform_ = list_->uniform(b);
}

PlannedMessages::iterator& PlannedMessages::iterator::operator++() noexcept {
  if (++index_ >= list_->size_) return *this;
  if (index_ % kBlock == 0) {
    enter_block();
  } else {
    nid_ += uniform_ ? stride_ : list_->step_at(pos_);
  }
  const auto& runs = list_->inputs_;
  while (run_ + 1 < runs.size() && runs[run_ + 1].from <= index_) ++run_;
  input_ = runs[run_].input;
  return *this;
}

}  // namespace pst::engine

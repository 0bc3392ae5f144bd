#include "core/base/name_list.h"

#include <algorithm>
#include <new>

namespace kuv {

void NameList::add(std::string_view name) {
  // A name that does not fit in what the last block has left starts the
  // next one, and so does any name once the offset of the next byte would
  // not fit in 16 bits.
  const size_t used = blocks_.empty() ? blockSize : blockEnds_.back();
  if (used == blockSize || name.size() > blockSize - used) {
    if (blocks_.size() == maxBlocks) throw std::bad_alloc();
    blocks_.emplace_back(new char[blockSize]);
    blockEnds_.push_back(0);
  }
  uint32_t& end = blockEnds_.back();
  std::copy(name.begin(), name.end(), blocks_.back().get() + end);
  starts_.push_back(static_cast<uint32_t>((blocks_.size() - 1) << offsetBits | end));
  end += static_cast<uint32_t>(name.size());
}

// A hash of 0 stands for an empty slot: it is taken as 1, as is 1 itself,
// which a caller that compares names behind a yes does not notice.
template <typename Slot>
Slot BasicHashSet<Slot>::fold(uint64_t hash) {
  Slot folded = static_cast<Slot>(hash);
  if constexpr (sizeof(Slot) < sizeof hash) folded = static_cast<Slot>(hash ^ (hash >> 32));
  return folded == 0 ? 1 : folded;
}

template <typename Slot>
void BasicHashSet<Slot>::insert(uint64_t hash) {
  const Slot h = fold(hash);
  // Three quarters full at most: a probe then rarely goes past a few
  // slots, and the table takes 1.3 to 2.7 slots a member.
  if (4 * (used_ + 1) > 3 * slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (Slot o : old) {
      if (o == 0) continue;
      size_t i = o & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = o;
    }
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return;
    if (slots_[i] == 0) {
      slots_[i] = h;
      ++used_;
      return;
    }
  }
}

template <typename Slot>
bool BasicHashSet<Slot>::contains(uint64_t hash) const {
  if (slots_.empty()) return false;
  const Slot h = fold(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return true;
    if (slots_[i] == 0) return false;
  }
}

template class BasicHashSet<uint32_t>;
template class BasicHashSet<uint64_t>;

}  // namespace kuv

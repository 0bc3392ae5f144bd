/*
 * Packs names end to end into fixed blocks, each found again through one 64-bit reference, and
 * keeps hashes in a table probed slot by slot from the hash's low bits.
 */
#include "core/name_list.h"

#include <algorithm>

namespace kuv {

void NameList::add(std::string_view name) {
  // A full block takes no more, not even an empty name: its offset would
  // not fit.
  if (name.size() > blockSize - used_ || used_ == blockSize) {
    blocks_.emplace_back(new char[blockSize]);
    used_ = 0;
  }
  std::copy(name.begin(), name.end(), blocks_.back().get() + used_);
  // Block 2, offset 100, length 5 becomes 2 << 32 | 100 << 16 | 5; a longer length than 65,535
  // would spill into the offset.
  refs_.push_back(uint64_t{blocks_.size() - 1} << 32 | uint64_t{used_} << 16 | name.size());
  used_ += name.size();
}

void HashSet::insert(uint64_t hash) {
  if (hash == 0) hash = 1;
  // At most half the slots fill, so each probe ends at an empty one: the 33rd hash grows 64 slots
  // to 128.
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
    used_ = 0;
    for (uint64_t h : old)
      if (h != 0) insert(h);
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == hash) return;
    if (slots_[i] == 0) {
      slots_[i] = hash;
      ++used_;
      return;
    }
  }
}

bool HashSet::contains(uint64_t hash) const {
  if (hash == 0) hash = 1;
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == hash) return true;
    if (slots_[i] == 0) return false;
  }
}

}  // namespace kuv

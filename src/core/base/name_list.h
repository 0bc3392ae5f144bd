// Compact containers for the many names of a large package: a list of
// names packed into blocks, and a set of their hashes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kuv {

// Names in a list, packed into blocks: a package of many thousand files
// must cost neither a heap block per name nor the copies of a growing
// buffer. Each name costs its bytes and 4 more, where it starts: its
// length is the distance to the next name's start, or to its block's
// end. Names are at most 65,535 bytes long (a line of the files list);
// the list holds up to 65,536 blocks of 64 KiB (4 GiB of names), past
// which add() fails as an allocation would (std::bad_alloc).
class NameList {
 public:
  void add(std::string_view name);
  size_t size() const { return starts_.size(); }
  std::string_view operator[](size_t i) const {
    const uint32_t start = starts_[i];
    const size_t block = start >> offsetBits;
    const size_t from = start & offsetMask;
    const size_t to = i + 1 < starts_.size() && starts_[i + 1] >> offsetBits == block
                          ? starts_[i + 1] & offsetMask
                          : blockEnds_[block];
    return {blocks_[block].get() + from, to - from};
  }

 private:
  static constexpr unsigned offsetBits = 16;
  static constexpr size_t blockSize = size_t{1} << offsetBits;
  static constexpr uint32_t offsetMask = blockSize - 1;
  static constexpr size_t maxBlocks = size_t{1} << (32 - offsetBits);
  std::vector<std::unique_ptr<char[]>> blocks_;
  // Where the last name in each block ends, up to blockSize.
  std::vector<uint32_t> blockEnds_;
  // Block number and offset in the block, 16 bits each.
  std::vector<uint32_t> starts_;
};

// A set of hashes in one open-addressed table of 32-bit slots: 8 bytes or
// less a member, where a node-based set costs several times that. Only
// the hashes' low 32 bits count: contains() may answer yes for a hash
// that was never inserted, but never no for one that was, which is all
// that a caller who compares the names behind a yes needs. With 64-bit
// slots (WideHashSet, twice the bytes) a wrong yes is as rare as two
// names of one 64-bit hash.
template <typename Slot>
class BasicHashSet {
 public:
  void insert(uint64_t hash);
  bool contains(uint64_t hash) const;

 private:
  static Slot fold(uint64_t hash);
  std::vector<Slot> slots_;  // 0: empty
  size_t used_ = 0;
};
using HashSet = BasicHashSet<uint32_t>;
using WideHashSet = BasicHashSet<uint64_t>;

}  // namespace kuv

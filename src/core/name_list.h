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
// buffer. Each name costs its bytes and 8 more. Names are at most 65,535
// bytes long (a line of the files list).
class NameList {
 public:
  void add(std::string_view name);
  size_t size() const { return refs_.size(); }
  std::string_view operator[](size_t i) const {
    const uint64_t ref = refs_[i];
    return {blocks_[ref >> 32].get() + ((ref >> 16) & 0xffff), ref & 0xffff};
  }

 private:
  static constexpr size_t blockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = blockSize;
  // Block number, offset in the block and length, 32, 16 and 16 bits.
  std::vector<uint64_t> refs_;
};

// A set of 64-bit hashes in one open-addressed table: 16 bytes or less a
// member, where a node-based set costs several times that.
class HashSet {
 public:
  void insert(uint64_t hash);
  bool contains(uint64_t hash) const;

 private:
  std::vector<uint64_t> slots_;  // 0: empty
  size_t used_ = 0;
};

}  // namespace kuv

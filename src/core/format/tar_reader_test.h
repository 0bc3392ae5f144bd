// What the tar reader's tests share: the blocks they build archives from,
// and an archive read to its end, member by member.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/format/byte_stream.h"
#include "core/format/tar_reader.h"
#include "testutil.h"

namespace kuv::tartest {

using kuvtest::TarBuilder;

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The builder's own block tools, under the names the cases below use.
inline const auto padded = TarBuilder::pad;
inline const auto patched = TarBuilder::patch;
inline const auto paxRecord = TarBuilder::pax;

inline const std::string zeroBlock(512, '\0');

inline std::string header(const std::string& name, char type, uint64_t size, uint32_t mode = 0644) {
  return TarBuilder::header(name, type, mode, size);
}

// An extension member of type `type` ('x', 'g', 'L', 'K') holding `data`.
inline std::string extension(char type, const std::string& data) {
  return header("././@Ext", type, data.size()) + padded(data);
}

struct Got {
  std::string name;
  char type;
  uint32_t mode;
  uint64_t size;
  std::string data;
  bool sparse;
};

// An archive, with the members read from it and the error that ends it.
struct ArchiveCase {
  const char* what;
  std::string archive;
  size_t members;
  std::string error;  // empty at the regular end
};

struct Listing {
  std::vector<Got> members;
  std::string error;  // empty at the regular end
};

// Every member with its data, read in pieces of at most `piece` bytes.
inline Listing list(const std::string& archive, size_t piece = SIZE_MAX) {
  MemorySource source(bytesOf(archive));
  TarReader tar(source, "t.tar");
  Listing out;
  for (;;) {
    auto m = tar.next();
    if (!m) {
      out.error = m.error().message();
      auto again = tar.next();
      EXPECT_TRUE(!again && again.error().message() == out.error) << out.error;
      return out;
    }
    if (!*m) {
      auto after = tar.next();
      EXPECT_TRUE(after.ok() && !*after);
      return out;
    }
    Got g{(*m)->name, (*m)->typeFlag, (*m)->mode, (*m)->size, "", (*m)->sparse};
    for (;;) {
      auto data = tar.readData(piece);
      if (!data) {
        out.members.push_back(g);
        out.error = data.error().message();
        return out;
      }
      if (data->empty()) break;
      EXPECT_LE(data->size(), piece);
      g.data.append(reinterpret_cast<const char*>(data->data()), data->size());
    }
    out.members.push_back(g);
  }
}

}  // namespace kuv::tartest

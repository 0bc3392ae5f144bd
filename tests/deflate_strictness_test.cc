// Deflate data that every other reader refuses: a dynamic block whose
// Huffman codes are incomplete. ISA-L inflates it as long as its data
// never needs a missing code; zlib (gzip, bsdtar, Python) refuses the
// header. kuv refuses it as they do, on the sequential path and on the
// parallel one, and installs what zlib takes.
#include <gtest/gtest.h>

#include "gzip_bytes.h"
#include "testutil.h"

namespace kuvtest {
namespace {

std::vector<uint8_t> withLengths(std::initializer_list<std::pair<int, uint8_t>> lengths) {
  std::vector<uint8_t> out(257, 0);
  for (auto [symbol, length] : lengths) out[symbol] = length;
  return out;
}

TEST(DeflateStrictnessTest, IncompleteCodesAreRefusedAsZlibRefusesThem) {
  for (const char* tool : {"gzip", "bsdtar", "python3"}) ASSERT_TRUE(toolInstalled(tool));
  TarBuilder tar;
  // Past the first chunks that a reader reads ahead, too.
  tar.file("pkg.info", infoText("codes", "1"))
      .file("files/big", std::string(700000, 'b'))
      .file("files/tool", "tool\n", 0755);
  const std::string archive = tar.tar();
  const auto endOnly = withLengths({{256, 1}});
  struct Case {
    const char* what;
    std::vector<uint8_t> literals, distances;
    std::vector<int> unusedLengths;
    bool refused;
  } cases[] = {
      {"a literal/length code with a gap", withLengths({{'a', 1}, {256, 2}}), {1, 1}, {}, true},
      {"a distance code with a gap", endOnly, {1, 2}, {}, true},
      {"a code-length code with a gap", endOnly, {1, 1}, {15}, true},
      {"a distance code of one one-bit code", endOnly, {1}, {}, false},
      {"a distance code of none", endOnly, {0}, {}, false},
      {"complete codes", withLengths({{'a', 1}, {256, 1}}), {1, 1}, {}, false},
  };
  for (const auto& c : cases) {
    for (bool sized : {false, true}) {
      for (size_t at : {size_t{1024}, archive.size() - 1536}) {
        SCOPED_TRACE(std::string(c.what) + (sized ? ", members with sizes" : ", plain gzip") +
                     ", at " + std::to_string(at));
        // The block holds no data: between two stored blocks, after pkg.info
        // or after the large file, it leaves the archive whole.
        DeflateBits bits;
        bits.stored(archive.substr(0, at), false)
            .dynamic(c.literals, c.distances, "", false, c.unusedLengths)
            .stored(archive.substr(at), true);
        TempDir dir;
        const std::string pkg = dir / "codes.tar.gz";
        writeFile(pkg, gzipAround(bits.bytes(), archive, sized));
        // The peers' verdict.
        for (const std::vector<std::string>& peer :
             {std::vector<std::string>{"gzip", "-t", pkg},
              {"bsdtar", "-tzf", pkg},
              {"python3", "-c", "import gzip, sys; gzip.open(sys.argv[1]).read()", pkg}}) {
          EXPECT_EQ(runProgram(peer, {}).status != 0, c.refused) << peer[0];
        }
        auto r = runKuv({"install", "-y", pkg}, {.cwd = dir.path()});
        if (c.refused) {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(fatalMessage(r.err), "Could not install package\nError: gzip " + pkg +
                                             ": invalid compressed data\n");
          EXPECT_FALSE(exists(dir / "kuv-root/tool"));
          EXPECT_FALSE(exists(dir / "kuv-root/var/lib/kuv/installed/codes"));
        } else {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(readFile(dir / "kuv-root/tool"), "tool\n");
        }
      }
    }
  }
}

}  // namespace
}  // namespace kuvtest

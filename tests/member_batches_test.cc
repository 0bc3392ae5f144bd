// A package of many tiny gzip members that carry their sizes: the workers
// take them in batches, so that the parallel reading never costs more than
// reading the file in one stream, which takes every member in turn anyway.
// The cost itself is the benchmark's; here, what shows it: the reads.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gzip_bytes.h"
#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

TEST(MemberBatchesTest, ManyTinyMembersAreReadInBatches) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  TarBuilder tar;
  tar.file("pkg.info", infoText("tiny", "1")).dir("files/d/");
  for (int i = 0; i < 40; ++i)
    tar.file("files/d/f" + std::to_string(i),
             std::string(1000 + i, static_cast<char>('a' + i % 26)));
  const std::string bytes = tar.tar();
  // 16 bytes of data a member: more than four thousand of them.
  std::string gz;
  size_t members = 0;
  for (size_t at = 0; at < bytes.size(); at += 16, ++members)
    gz += sizedMember(bytes.substr(at, 16));
  TempDir dir;
  writeFile(dir / "tiny.tar.gz", gz);
  auto r = runProgram(underStrace({"-o", dir / "reads", "-e", "trace=pread64"},
                                  kuvArgs({"install", "-y", dir / "tiny.tar.gz"})),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(out::installed("tiny"))) << r.out;
  EXPECT_EQ(readFile(dir / "kuv-root/d/f39"), std::string(1039, 'n'));
  // The walk over the headers and the workers each read many members at
  // once; one read a member would be two for each, in both passes.
  std::istringstream lines(readFile(dir / "reads"));
  size_t reads = 0;
  for (std::string line; std::getline(lines, line);)
    reads += line.find("pread64(") != std::string::npos;
  EXPECT_GT(members, 4000u);
  EXPECT_LT(reads, members / 20);
}

}  // namespace
}  // namespace kuvtest

// A run started short of what a process normally has: standard
// descriptors closed, memory limited. It still ends with a clear word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "live_run.h"
#include "testutil.h"

namespace kuvtest {
namespace {

class ResourceTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "kuv-root";
};

// Started with standard output closed, nothing kuv opens may take its
// place: the progress lines would go into that file.
TEST_F(ResourceTest, ClosedStandardOutputTakesNoFile) {
  makeEntry(root, "one", infoText("one", "1.0"), "");
  LiveRun live({"remove", "-y", "one"}, {.cwd = dir.path(), .closedStdout = true});
  auto r = live.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(root + "/var/lib/kuv/installed/one"));
  EXPECT_EQ(readFile(root + "/var/lib/kuv/lock").find("Removing"), std::string::npos);
}

// A failed allocation is a fatal report, not an abort. The record is a
// sparse file far larger than the address space the run may have.
TEST_F(ResourceTest, FailedAllocationIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
  makeEntry(root, "big", std::nullopt, "");
  int fd = ::open((root + "/var/lib/kuv/installed/big/info").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  LiveRun live({"info", "big"}, {.cwd = dir.path(), .addressSpace = uint64_t{256} << 20});
  auto r = live.finish();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fatalMessage(r.err), "Out of memory\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kuvtest

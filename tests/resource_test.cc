// A run started short of what a process normally has: standard
// descriptors closed, memory limited. It still ends with a clear word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <random>

#include "gzip_bytes.h"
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

// Short of memory anywhere, the inflating workers' threads included, an
// install ends with one report and status 1, its change undone: no record
// left for the next run, no abort.
TEST_F(ResourceTest, OutOfMemoryOnAnyThreadIsOneReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit leaves";
#endif
  // Data that does not compress, in members that carry their sizes and are
  // inflated on the workers' threads.
  std::mt19937 random(7);
  TarBuilder tar;
  tar.file("pkg.info", infoText("big", "1")).dir("files/d/");
  for (int i = 0; i < 6; ++i) {
    std::string data(3 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    tar.file("files/d/f" + std::to_string(i), data);
  }
  const std::string bytes = tar.tar();
  std::string gz;
  for (size_t at = 0; at < bytes.size(); at += 1 << 20)
    gz += sizedMember(bytes.substr(at, 1 << 20));
  writeFile(dir / "big.tar.gz", gz);
  int shortRuns = 0;
  for (uint64_t mib = 12; mib <= 64; mib += 4) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    std::filesystem::remove_all(root);
    LiveRun live({"install", "-y", dir / "big.tar.gz"},
                 {.cwd = dir.path(), .addressSpace = mib << 20});
    auto r = live.finish();
    if (r.status == 0) continue;
    ++shortRuns;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string message = fatalMessage(r.err);
    EXPECT_NE(message.find("Out of memory"), std::string::npos) << r.err;
    EXPECT_EQ(message.find("Out of memory"), message.rfind("Out of memory")) << r.err;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << r.err;
    if (exists(root + "/var/lib/kuv/pending")) {
      EXPECT_EQ(listTree(root + "/var/lib/kuv/pending"), std::vector<std::string>{});
    }
    EXPECT_FALSE(exists(root + "/d/f0"));
  }
  EXPECT_GT(shortRuns, 0);
}

}  // namespace
}  // namespace kuvtest

// A system error while a package is staged with -y (a disk that fails a
// write, a sync, a new name) ends the install with that error, the record
// shown as usual and nothing changed. The install is never tried again:
// a second attempt that happened to succeed would hide a failing disk.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

class StagingErrorsTest : public KuvRootTest {
 protected:
  // kuv's own state made by an earlier install, so that the first
  // directory made and the first file opened in `d` are the package's.
  void SetUp() override {
    makeDirs(root("d"));
    writePackage(dir / "seed.tar.gz", infoText("seed", "1"), {{.name = "files/seed", .data = "s"}});
    ASSERT_EQ(kuv({"install", "-y", dir / "seed.tar.gz"}).status, 0);
  }
};

TEST_F(StagingErrorsTest, ReportedOnceNeverRetried) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  struct Case {
    std::string call;
    std::vector<std::string> options;  // what strace is told
    bool recordFirst;
  };
  const std::string inD = root("d");  // absolute: strace matches descriptors by path
  std::vector<Case> cases = {
      {"fdatasync", {"-e", "inject=fdatasync:error=EIO:when=1"}, true},
      {"fdatasync", {"-e", "inject=fdatasync:error=EIO:when=1"}, false},
      {"mkdirat", {"-e", "inject=mkdirat:error=EIO:when=1"}, true},
      {"mkdirat", {"-e", "inject=mkdirat:error=EIO:when=1"}, false},
      {"linkat", {"-e", "inject=linkat:error=EIO:when=1"}, true},
      {"linkat", {"-e", "inject=linkat:error=EIO:when=1"}, false},
      {"openat", {"-P", inD, "-e", "inject=openat:error=EIO"}, true},
      {"openat", {"-P", inD, "-e", "inject=openat:error=EIO"}, false},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // With the record first, the first write is the record's own line; a
  // sanitizer's runtime makes writes of its own.
  cases.push_back({"write", {"-e", "inject=write:error=EIO:when=1"}, false});
#endif
  const std::vector<Member> members = {{.name = "files/d/sub/", .type = '5'},
                                       {.name = "files/d/sub/x", .data = "x"},
                                       {.name = "files/d/y", .data = "y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + (c.recordFirst ? ", pkg.info first" : ", pkg.info last"));
    TarBuilder t;
    if (c.recordFirst) t.file("pkg.info", infoText("p", "1"));
    for (const auto& m : members) t.add(m);
    if (!c.recordFirst) t.file("pkg.info", infoText("p", "1"));
    const std::string file = dir / "p.tar.gz";
    writeFile(file, gzip(t.tar()));
    const auto before = listRoot(root());
    std::vector<std::string> options = {"-o", "/dev/null"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto r =
        runProgram(underStrace(options, kuvArgs({"install", "-y", file})), {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out::shown("p", "1"));
    const std::string msg = fatalMessage(r.err);
    const std::string head = "Could not install package\nError: ";
    ASSERT_TRUE(msg.starts_with(head)) << msg;
    EXPECT_TRUE(msg.ends_with(": Input/output error\n")) << msg;
    EXPECT_EQ(msg.find('\n', head.size()), msg.size() - 1) << msg;
    EXPECT_EQ(listRoot(root()), before);
  }
}

}  // namespace
}  // namespace kuvtest

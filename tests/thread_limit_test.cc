// Threads the system will not start: under a limit on processes (an
// ordinary user's RLIMIT_NPROC, a cgroup's pids limit) or on address space,
// clone fails with EAGAIN. Worker threads only make kuv faster, so an
// install goes on with those that started, none at worst, and ends as it
// would with all of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample_data.h"
#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

std::string buildDir() {
  std::string bin = KUV_TEST_BINARY;
  return bin.substr(0, bin.rfind('/'));
}

// Files small and large (past what a write-pool worker is handed whole),
// enough data for several kuv-gzip members; fewer files than make the
// commit's renames take threads of their own.
std::vector<Member> someFiles() {
  std::vector<Member> members = {{.name = "files/d/", .type = '5'}};
  for (int i = 0; i < 60; ++i)
    members.push_back({.name = "files/d/f" + std::to_string(i),
                       .mode = i % 3 ? 0644u : 0755u,
                       .data = mixedPayload(static_cast<size_t>(i * i * 60), i)});
  return members;
}

// Every path of the tree with its data, kuv's own state left out.
std::vector<std::string> contents(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& rel : listRoot(root)) {
    if (rel.starts_with("var/")) continue;
    out.push_back(rel + (rel.ends_with('/') ? "" : " " + readFile(root + "/" + rel)));
  }
  return out;
}

TEST(ThreadLimitTest, InstallGoesOnWithTheThreadsThatStarted) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  TempDir pkgs;
  const std::string plain = pkgs / "plain.tar.gz";
  const std::string cut = pkgs / "members.tar.gz";
  std::vector<Member> members = someFiles();
  writePackage(plain, infoText("threads", "1"), members);
  TarBuilder tar;
  tar.file("pkg.info", infoText("threads", "1"));
  for (const auto& m : members) tar.add(m);
  writeFile(pkgs / "pkg.tar", tar.tar());
  ASSERT_EQ(runProgram({"sh", "-c", "\"$0\" < \"$1\" > \"$2\"", buildDir() + "/kuv-gzip",
                        pkgs / "pkg.tar", cut},
                       {})
                .status,
            0);

  std::vector<std::string> expected;
  {
    TempDir dir;
    auto r = runKuv({"install", "-y", plain}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    expected = contents(dir / "kuv-root");
  }
  // The read-ahead, the inflating workers of both passes and the writing
  // workers together start fewer than ten threads: from the n-th on, every
  // one fails.
  for (const std::string& file : {plain, cut}) {
    for (int when = 1; when <= 10; ++when) {
      SCOPED_TRACE(file + ", thread #" + std::to_string(when) + " on fails");
      TempDir dir;
      auto r = runProgram(
          underStrace({"-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
                       "inject=clone,clone3:error=EAGAIN:when=" + std::to_string(when) + "+"},
                      kuvArgs({"install", "-y", file})),
          {.cwd = dir.path()});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.ends_with(out::installed("threads"))) << r.out;
      EXPECT_EQ(contents(dir / "kuv-root"), expected);
      for (const auto& rel : listTree(dir / "kuv-root"))
        EXPECT_EQ(rel.find(".kuv-"), std::string::npos) << rel;
    }
  }
}

}  // namespace
}  // namespace kuvtest

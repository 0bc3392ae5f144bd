// The static kuv (`make static`): built as the Makefile builds it, copied
// into a root that holds nothing else and run there through chroot. It
// inflates with zlib where the usual build has ISA-L, so damaged packages
// must read as they do with the test binary.
#include <gtest/gtest.h>

#include "sample_data.h"
#include "testutil.h"

namespace kuvtest {
namespace {

std::string buildDir() {
  std::string bin = KUV_TEST_BINARY;
  return bin.substr(0, bin.rfind('/'));
}

// Builds the static kuv below the test's build directory, as `make static`
// does; its path, or "" with the failure reported.
std::string buildStaticKuv() {
  const std::string dir = buildDir() + "/static-kuv";
  auto configured = runProgram(
      {"cmake", "-S", KUV_SOURCE_DIR, "-B", dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DKUV_TESTS=OFF", "-DKUV_STATIC=ON", "-DKUV_ROOT_DIR=/"},
      {});
  EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
  auto built = runProgram({"cmake", "--build", dir, "-j", "2"}, {});
  EXPECT_EQ(built.status, 0) << built.out << built.err;
  return configured.status == 0 && built.status == 0 ? dir + "/kuv" : "";
}

// A package compressed by kuv-gzip: members that carry their sizes.
std::string memberPackage(const TarBuilder& tar) {
  auto packed = runProgram({buildDir() + "/kuv-gzip"}, {.in = Stdin::fromFile(tar.tar())});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return packed.out;
}

TEST(StaticBuildTest, InstallsListsAndRemovesInAnEmptyRootAndReadsDamageAsTheUsualBuild) {
  if (!isRoot()) GTEST_SKIP() << "chroot needs root";
  const std::string kuv = buildStaticKuv();
  ASSERT_FALSE(kuv.empty());
  TempDir root, scratch;
  writeFile(root / "kuv", readFile(kuv), 0755);
  makeDirs(root / "pkgs");
  makeDirs(scratch / "pkgs");
  const std::string big = mixedPayload((3 << 20) + 4321, 7);
  TarBuilder base;
  base.file("pkg.info", infoText("base", "1.0"))
      .dir("files/usr/")
      .dir("files/usr/bin/")
      .file("files/usr/bin/hello", "hello\n", 0755)
      .dir("files/usr/share/")
      .file("files/usr/share/big", big);
  writeFile(root / "pkgs/base.tar.gz", memberPackage(base));
  writeFile(root / "pkgs/plain.tar.gz", gzip(base.tar()));
  ASSERT_EQ(listTree(root.path()),
            (std::vector<std::string>{"kuv", "pkgs/", "pkgs/base.tar.gz", "pkgs/plain.tar.gz"}));

  auto chrooted = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"chroot", root.path(), "/kuv"});
    return runProgram(args, {});
  };
  auto installed = chrooted({"install", "-y", "/pkgs/base.tar.gz"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, out::shown("base") + out::installed("base"));
  EXPECT_TRUE(readFile(root / "usr/share/big") == big);
  EXPECT_EQ(modeOf(root / "usr/bin/hello"), 0755u);
  auto listed = chrooted({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, out::listed("base", "1.0") + out::sep);
  auto again = chrooted({"install", "-y", "/pkgs/plain.tar.gz"});
  EXPECT_EQ(again.status, 0) << again.err;
  auto removed = chrooted({"remove", "-y", "base"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(exists(root / "usr/share/big"));
  EXPECT_FALSE(exists(root / "var/lib/kuv/installed/base"));

  // The same damage through both decoders: the same words, the same status.
  const std::string good = gzip(base.tar());
  auto patched = [&](size_t fromEnd, char x) {
    std::string s = good;
    s[s.size() - fromEnd] ^= x;
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"checksum", patched(8, 1)},
      {"length", patched(4, 1)},
      {"deflate data", patched(good.size() / 2, 0x55)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"garbage after", good + "junk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(root / "pkgs/bad.tar.gz", c.bytes);
    writeFile(scratch / "pkgs/bad.tar.gz", c.bytes);
    for (const char* flag : {"-y", ""}) {
      std::vector<std::string> args = {"install"};
      if (*flag) args.push_back(flag);
      args.push_back("pkgs/bad.tar.gz");
      auto usual = runKuv(args, {.cwd = scratch.path()});
      auto statically = chrooted(args);  // chroot(1) starts in the new "/"
      EXPECT_EQ(statically.status, usual.status);
      EXPECT_EQ(statically.out, usual.out);
      std::string said = fatalMessage(usual.err);
      for (size_t at; (at = said.find("kuv-root/")) != std::string::npos;) said.erase(at, 8);
      EXPECT_EQ(fatalMessage(statically.err), said);
    }
  }
}

}  // namespace
}  // namespace kuvtest

// kuv-gzip and the packages kuv-mkpkg writes with it: one ordinary gzip
// file to every other reader, members that kuv inflates in parallel, and an
// install that is the same as from a plainly compressed package.
#include <gtest/gtest.h>
#include <unistd.h>

#include "sample_data.h"
#include "testutil.h"

namespace kuvtest {
namespace {

const std::string sourceDir = KUV_SOURCE_DIR;

std::string buildDir() {
  std::string bin = KUV_TEST_BINARY;
  return bin.substr(0, bin.rfind('/'));
}

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string payload(size_t n, uint32_t seed) { return mixedPayload(n, seed); }

RunResult sh(const std::string& script, const std::vector<std::string>& args,
             const RunOptions& opts = {}) {
  std::vector<std::string> all = {"sh", "-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(all, opts);
}

// The data size of each member, walking the sizes the headers carry; a
// failure when one lacks them or they do not end at the end of the file.
std::vector<uint32_t> memberSizes(const std::string& gz) {
  std::vector<uint32_t> out;
  size_t at = 0;
  while (at < gz.size()) {
    EXPECT_GE(gz.size() - at, 28u);
    if (gz.size() - at < 28) return out;
    EXPECT_EQ(gz.substr(at, 4), std::string("\x1f\x8b\x08\x04", 4)) << "at " << at;
    EXPECT_EQ(gz.substr(at + 12, 4), std::string("KP\x04\x00", 4)) << "at " << at;
    uint32_t size = le(gz, at + 16, 4);
    EXPECT_LE(at + size, gz.size());
    if (at + size > gz.size() || size < 28) return out;
    out.push_back(le(gz, at + size - 4, 4));
    at += size;
  }
  return out;
}

class GzipMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // kuv-mkpkg as installed: kuv-gzip beside it.
    makeDirs(dir_ / "bin");
    writeFile(dir_ / "bin/kuv-mkpkg", readFile(sourceDir + "/scripts/kuv-mkpkg"), 0755);
    writeFile(dir_ / "bin/kuv-gzip", readFile(buildDir() + "/kuv-gzip"), 0755);
  }
  std::string gzipTool() const { return dir_ / "bin/kuv-gzip"; }

  TempDir dir_;
};

TEST_F(GzipMembersTest, CompressesToOneOrdinaryGzipFileWhateverTheThreads) {
  struct Case {
    const char* what;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one member", payload(1 << 20, 1)},
      {"several members", payload((3 << 20) + 12345, 2)},
  };
  for (const auto& c : cases) {
    writeFile(dir_ / "in", c.data);
    std::string first;
    for (const char* threads : {"1", "3", "16"}) {
      auto r = sh("\"$1\" -j \"$2\" <\"$3\" >\"$4\"",
                  {gzipTool(), threads, dir_ / "in", dir_ / "out.gz"});
      ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
      std::string gz = readFile(dir_ / "out.gz");
      if (first.empty()) first = gz;
      EXPECT_TRUE(gz == first) << c.what << ": other bytes with " << threads << " threads";
    }
    auto sizes = memberSizes(first);
    size_t whole = (c.data.size() + (1 << 20) - 1) >> 20;
    ASSERT_EQ(sizes.size(), std::max<size_t>(whole, 1)) << c.what;
    for (size_t i = 0; i < sizes.size(); i++)
      EXPECT_EQ(sizes[i], std::min<size_t>(c.data.size() - (i << 20), 1 << 20)) << c.what;
    auto t =
        sh("gzip -t \"$1\" && gzip -dc \"$1\" | cmp -s - \"$2\"", {dir_ / "out.gz", dir_ / "in"});
    EXPECT_EQ(t.status, 0) << c.what << ": " << t.err;
    auto py = runProgram({"python3", "-c",
                          "import gzip,sys; sys.exit(gzip.open(sys.argv[1]).read() != "
                          "open(sys.argv[2],'rb').read())",
                          dir_ / "out.gz", dir_ / "in"},
                         {});
    EXPECT_EQ(py.status, 0) << c.what << ": " << py.err;
  }
}

TEST_F(GzipMembersTest, RefusesBadArgumentsAndReportsWriteErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-j", "0"}, {"-j", "x"}, {"-q"}, {"-j"}}) {
    std::vector<std::string> all = {gzipTool()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = runProgram(all, {});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err.rfind("kuv-gzip: ", 0), 0u) << r.err;
  }
  if (exists("/dev/full")) {
    auto r = sh("echo data | \"$1\" >/dev/full", {gzipTool()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kuv-gzip: write standard output: No space left on device\n");
  }
}

// A package of several members (one file alone spans three), read by the
// other tools and installed by kuv: the same tree as from the same archive
// compressed by gzip, with the same output.
TEST_F(GzipMembersTest, PackagesFromKuvMkpkgReadAndInstallAsAnyOther) {
  const std::string st = dir_ / "staging";
  makeDirs(st + "/usr/lib/big");
  makeDirs(st + "/usr/share/doc");
  writeFile(st + "/usr/lib/big/libbig.so", payload(3 << 20, 3), 0755);
  for (int i = 0; i < 50; i++)
    writeFile(st + "/usr/share/doc/page" + std::to_string(i), payload(20000 + i, 10 + i));
  const std::string pkg = dir_ / "big.tar.gz";
  auto made = runProgram({"sh", dir_ / "bin/kuv-mkpkg", "-n", "big", "-v", "1", st, pkg}, {});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string gz = readFile(pkg);
  EXPECT_GE(memberSizes(gz).size(), 3u);

  auto names = [&](const std::string& script) {
    auto r = sh(script, {pkg});
    EXPECT_EQ(r.status, 0) << script << ": " << r.err;
    return r.out;
  };
  const std::string listed = names("tar -tzf \"$1\"");
  EXPECT_NE(listed.find("files/usr/lib/big/libbig.so\n"), std::string::npos) << listed;
  EXPECT_EQ(names("bsdtar -tf \"$1\""), listed);
  EXPECT_EQ(names("python3 -c 'import sys,tarfile; "
                  "print(\"\".join(m.name + (\"/\" if m.isdir() else \"\") + \"\\n\" "
                  "for m in tarfile.open(sys.argv[1])), end=\"\")' \"$1\""),
            listed);

  const std::string plain = dir_ / "plain.tar.gz";
  ASSERT_EQ(sh("gzip -dc \"$1\" | gzip -n >\"$2\"", {pkg, plain}).status, 0);
  std::vector<std::string> trees;
  std::vector<std::string> outputs;
  for (const std::string& file : {pkg, plain}) {
    TempDir root;
    makeDirs(root / "kuv-root");
    auto r = runKuv({"install", "-y", file}, {.cwd = root.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    outputs.push_back(r.out);
    std::string tree;
    for (const auto& rel : listRoot(root / "kuv-root")) {
      tree += rel + " " + std::to_string(modeOf(root / ("kuv-root/" + rel))) + "\n";
      if (rel.back() != '/') tree += readFile(root / ("kuv-root/" + rel));
    }
    trees.push_back(tree);
    EXPECT_EQ(readFile(root / "kuv-root/usr/lib/big/libbig.so"),
              readFile(st + "/usr/lib/big/libbig.so"));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_TRUE(trees[0] == trees[1]);
}

// Damage in a member past the first: kuv reports what it reports for the
// same damage in a plainly compressed package, and installs nothing.
TEST_F(GzipMembersTest, DamageInALaterMemberFailsTheInstall) {
  const std::string st = dir_ / "staging";
  makeDirs(st + "/opt");
  writeFile(st + "/opt/data", payload(5 << 20, 4));
  const std::string pkg = dir_ / "d.tar.gz";
  ASSERT_EQ(runProgram({"sh", dir_ / "bin/kuv-mkpkg", "-n", "d", "-v", "1", st, pkg}, {}).status,
            0);
  std::string gz = readFile(pkg);
  // The last byte of the third member's CRC.
  size_t at = 0;
  for (int i = 0; i < 3; i++) at += le(gz, at + 16, 4);
  gz[at - 5] ^= 1;
  writeFile(pkg, gz);
  TempDir root;
  makeDirs(root / "kuv-root");
  auto r = runKuv({"install", "-y", pkg}, {.cwd = root.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: gzip " + pkg + ": checksum mismatch\n");
  EXPECT_FALSE(exists(root / "kuv-root/opt"));
}

}  // namespace
}  // namespace kuvtest

// Packages of many directories: under a low limit of open files an install
// still works, and the pending record names each directory once however
// the package interleaves them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

// `dirs` directories, then `perDir` rounds of one file in each directory.
std::vector<Member> interleaved(int dirs, int perDir) {
  std::vector<Member> members = {{.name = "files/t/", .type = '5'}};
  for (int d = 0; d < dirs; ++d)
    members.push_back({.name = "files/t/d" + std::to_string(d) + "/", .type = '5'});
  for (int f = 0; f < perDir; ++f)
    for (int d = 0; d < dirs; ++d)
      members.push_back({.name = "files/t/d" + std::to_string(d) + "/f" + std::to_string(f),
                         .data = std::to_string(d * 1000 + f)});
  return members;
}

// The shell's quoting of `s`.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(DescriptorLimitTest, InstallsUnderALowLimitOfOpenFiles) {
  TempDir dir;
  std::string file = dir / "many.tar.gz";
  writePackage(file, infoText("many", "1"), interleaved(400, 2));
  for (int limit : {256, 16}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    std::string command = "ulimit -n " + std::to_string(limit) + " && exec";
    for (const auto& a : kuvArgs({"install", "-y", file})) command += " " + quoted(a);
    auto r = runProgram({"sh", "-c", command}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "kuv-root/t/d399/f1"), "399001");
    EXPECT_EQ(readFile(dir / "kuv-root/t/d0/f0"), "0");
  }
}

// More directories than are kept open, one file of each in turn: every
// directory is recorded once, not once for each of its files.
TEST(DescriptorLimitTest, PendingRecordNamesEachDirectoryOnce) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  TempDir dir;
  TempDir log;
  std::string file = dir / "many.tar.gz";
  writePackage(file, infoText("many", "1"), interleaved(600, 3));
  auto r = runProgram(underStrace({"-s", "200", "-o", log / "calls", "-e", "trace=openat,write"},
                                  kuvArgs({"install", "-y", file})),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The record is made in the pending directory, by whole path or relative
  // to the directory's descriptor.
  const std::regex recordOpen(
      R"(openat\((?:AT_FDCWD, "[^"]*/pending/|[0-9]+, ")[0-9]+", [^)]*O_CREAT.*= ([0-9]+))");
  std::string recordFd;
  std::multiset<std::string> recorded;
  std::istringstream in(readFile(log / "calls"));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, recordOpen)) recordFd = m[1];
    const std::string write = "write(" + recordFd + ", \"";
    size_t at = line.find(write);
    if (recordFd.empty() || at == std::string::npos) continue;
    // Entries as strace shows them: a kind, a path and "\0".
    std::string text = line.substr(at + write.size());
    text = text.substr(0, text.find("\", "));
    for (size_t start = 0, end; (end = text.find("\\0", start)) != std::string::npos;
         start = end + 2)
      recorded.insert(text.substr(start, end - start));
  }
  ASSERT_FALSE(recorded.empty());
  for (const auto& entry : recorded) {
    EXPECT_EQ(recorded.count(entry), 1u) << entry << " recorded again";
    if (::testing::Test::HasFailure()) break;  // one tells the story
  }
}

}  // namespace
}  // namespace kuvtest

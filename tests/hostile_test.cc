// Broken and hostile package files. Each one gives a clear fatal error or a
// correct install: never a crash, a hang, a write outside the root, a
// truncated file or an entry that does not match what is on disk.
//
// With KUV_HOSTILE_SEEDS set to a directory (fuzz/corpus), every distinct
// input made here is also written there as a seed of the archive fuzzer.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;
using LongName = Member::LongName;
namespace fs = std::filesystem;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  while (n-- > 0) out += s;
  return out;
}

// The tar of a package: pkg.info first, then `members`.
std::string packageTar(const std::vector<Member>& members, const std::string& name = "evil") {
  TarBuilder t;
  t.file("pkg.info", infoText(name, "1"));
  for (const auto& m : members) t.add(m);
  return t.tar();
}

// Writes `bytes` as a fuzzer seed when asked to: the option byte chooses a
// gzip file (0x10) or a raw tar archive (0x11), read in pieces of 256 bytes.
void seed(const std::string& name, const std::string& bytes, bool isTar) {
  const char* dir = std::getenv("KUV_HOSTILE_SEEDS");
  if (!dir || !*dir || bytes.size() > 65535) return;
  std::string safe;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      safe += c;
    else if (c == '.')
      safe += "dot";
    else if (!safe.empty() && safe.back() != '-')
      safe += '-';
  }
  writeFile(std::string(dir) + "/hostile-" + safe, std::string(1, isTar ? 0x11 : 0x10) + bytes);
}

class HostileTest : public KuvRootTest {
 protected:
  void SetUp() override {
    makeDirs(dir / "outside");
    writeFile(dir / "outside/keep", "not kuv's");
    outsideBefore = outside();
  }

  // Everything in the test's directory but the root.
  std::vector<std::string> outside() const {
    auto all = listTree(dir.path());
    std::erase_if(all, [](const std::string& p) { return p.starts_with("kuv-root"); });
    return all;
  }
  void freshRoot() {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }

  // Installs `gz` as a package file into a fresh root and checks the
  // outcome: a fatal report of a failed read or install that leaves
  // nothing installed, or an install whose entry lists exactly what is on
  // disk. Returns the exit status.
  int tryInstall(const std::string& gz, const std::string& what) {
    SCOPED_TRACE(what);
    freshRoot();
    std::string file = pkgs / "package.tar.gz";
    writeFile(file, gz);
    auto r = runKuvBounded({"install", "-y", file}, {.cwd = dir.path()});
    EXPECT_EQ(outside(), outsideBefore) << "written outside the root";
    if (r.status == 1) {
      std::string msg = fatalMessage(r.err);
      EXPECT_TRUE(msg.starts_with("Could not read package\nError: ") ||
                  msg.starts_with("Could not install package\nError: "))
          << msg.substr(0, 300);
      auto left = listRoot(root());
      std::erase_if(left, [](const std::string& p) {
        return p == "var/" || p == "var/lib/" || p == "var/lib/kuv/" ||
               p == "var/lib/kuv/installed/";
      });
      EXPECT_EQ(left, std::vector<std::string>{}) << "a failed install left something";
    } else if (r.status == 0) {
      expectWholeInstall();
    } else {
      ADD_FAILURE() << "exit status " << r.status << "\n" << r.err.substr(0, 300);
    }
    return r.status;
  }

  // One entry, whose list names every path below the root outside the
  // state directory, and no path that is missing (a name given twice may
  // be listed twice).
  void expectWholeInstall() {
    auto entries = listTree(root("var/lib/kuv/installed"));
    ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
    std::string name = entries[0].substr(0, entries[0].size() - 1);
    EXPECT_EQ(entries[1], name + "/files");
    EXPECT_EQ(entries[2], name + "/info");
    std::set<std::string> listed;
    std::istringstream lines(readFile(root("var/lib/kuv/installed/" + name + "/files")));
    for (std::string line; std::getline(lines, line);) {
      std::string clean = fs::path("/" + line).lexically_normal().relative_path().string();
      while (clean.ends_with('/')) clean.pop_back();
      if (!clean.empty() && clean != "..") listed.insert(clean);
    }
    std::set<std::string> onDisk;
    for (auto rel : listRoot(root())) {
      if (rel.starts_with("var/lib/kuv/")) continue;
      if (rel.ends_with('/')) rel.pop_back();
      EXPECT_EQ(rel.find('\n'), std::string::npos) << "a temporary stayed: " << rel;
      onDisk.insert(rel);
    }
    for (const auto& p : {"var", "var/lib", "var/lib/kuv"}) {
      listed.insert(p);  // made for the database
      onDisk.insert(p);
    }
    EXPECT_EQ(onDisk, listed);
  }

  TempDir pkgs;
  std::vector<std::string> outsideBefore;
};

// The smallest package worth cutting: a record, a directory and a file.
const std::vector<Member> tinyTree = {
    {.name = "files/a/", .type = '5'},
    {.name = "files/a/b", .data = "tiny"},
};

TEST_F(HostileTest, EveryTruncationFails) {
  std::string gz = gzip(packageTar(tinyTree, "t"));
  ASSERT_LT(gz.size(), 400u);
  ASSERT_EQ(tryInstall(gz, "whole"), 0);
  for (size_t cut = 0; cut < gz.size(); ++cut) {
    EXPECT_EQ(tryInstall(gz.substr(0, cut), "cut at " + std::to_string(cut)), 1)
        << "cut at " << cut;
    if (HasFailure()) break;  // one cut tells the story; the rest would repeat it
  }
  seed("truncated-gzip", gz.substr(0, gz.size() / 2), false);
}

TEST_F(HostileTest, FlippedBytesInTheGzipStream) {
  std::string gz = gzip(packageTar(tinyTree, "t"));
  ASSERT_EQ(tryInstall(gz, "whole"), 0);
  auto clean = listRoot(root());
  for (size_t at = 0; at < gz.size(); ++at) {
    std::string bad = gz;
    bad[at] ^= 0x20;
    // The header's time, flags for the compressor and system byte may
    // change freely; anything else must be caught.
    if (tryInstall(bad, "flip at " + std::to_string(at)) == 0) {
      EXPECT_EQ(listRoot(root()), clean) << "flip at " << at;
      EXPECT_EQ(readFile(root("a/b")), "tiny") << "flip at " << at;
    }
    if (HasFailure()) break;
  }
}

// The bytes of every field of every header changed, with the checksum made
// right again so that the fields themselves are parsed; some also changed
// without that, which the checksum must catch.
TEST_F(HostileTest, FlippedBytesInHeadersAndData) {
  const std::string tar = packageTar(tinyTree, "t");
  const size_t headers[] = {0, 1024, 1536};  // pkg.info, a/, a/b
  // The name's start and end, every byte of mode and size, the type flag
  // and the magic, and the edges of every other field.
  std::vector<size_t> positions;
  for (size_t i = 0; i < 16; ++i) positions.push_back(i);
  for (size_t i = 100; i < 108; ++i) positions.push_back(i);
  for (size_t i = 124; i < 136; ++i) positions.push_back(i);
  for (size_t i = 257; i < 265; ++i) positions.push_back(i);
  for (size_t i : {50,  99,  108, 114, 116, 122, 136, 146, 156, 157, 158, 256,
                   265, 296, 297, 328, 329, 336, 337, 344, 345, 346, 499})
    positions.push_back(i);
  for (size_t h : headers) {
    for (size_t n = 0; n < positions.size(); ++n) {
      size_t i = positions[n];
      // A neighbouring character, and one beyond ASCII at the start of a
      // field.
      bool fieldStart = n == 0 || positions[n - 1] + 1 != i;
      for (char mask : {'\x01', '\x80'}) {
        if (mask == '\x80' && !fieldStart) continue;
        std::string bad =
            TarBuilder::patch(tar, h + i, std::string(1, static_cast<char>(tar[h + i] ^ mask)));
        tryInstall(gzip(bad), "header " + std::to_string(h) + " byte " + std::to_string(i));
      }
      if (n % 8 == 0) {
        std::string unsummed = tar;
        unsummed[h + i] ^= 0x40;
        EXPECT_EQ(tryInstall(gzip(unsummed),
                             "unsummed header " + std::to_string(h) + " byte " + std::to_string(i)),
                  1);
      }
      if (HasFailure()) return;
    }
  }
  // The record's text.
  for (size_t i = 512; i < 512 + infoText("t", "1").size(); ++i) {
    std::string bad = tar;
    bad[i] ^= 0x01;
    tryInstall(gzip(bad), "record byte " + std::to_string(i));
    if (HasFailure()) return;
  }
}

// A table of hostile members. `installs` says what must come of each:
// installed (and then whole), or refused with a message that holds `error`.
TEST_F(HostileTest, HostileMembers) {
  const std::string deep = repeat("d/", 10000);
  const std::string longElement(65536, 'n');
  // Directories whose path the system still takes, with a file in the
  // deepest whose whole path it does not.
  std::vector<Member> tallTree;
  std::string tall = "files/";
  for (int i = 0; i < 20; ++i) {
    tall += std::string(200, 'd') + "/";
    tallTree.push_back({.name = tall, .type = '5', .longName = LongName::gnu});
  }
  tallTree.push_back(
      {.name = tall + std::string(255, 'f'), .data = "x", .longName = LongName::gnu});
  struct Case {
    const char* what;
    std::string tar;
    bool installs;
    std::string error;  // a part of the message when refused
  };
  auto pkgOf = [](std::vector<Member> members) {
    members.insert(members.begin(), tinyTree.begin(), tinyTree.end());
    return packageTar(members);
  };
  // A raw header after the record and the tiny tree, then `data`.
  auto rawMember = [](const std::string& header, const std::string& data) {
    TarBuilder t;
    t.file("pkg.info", infoText("evil", "1"));
    for (const auto& m : tinyTree) t.add(m);
    t.raw(header).raw(data);
    return t.tar();
  };
  std::string negative =  // base-256 -1
      TarBuilder::patch(TarBuilder::header("files/neg", '0', 0644, 0), 124,
                        std::string(12, '\xff'));
  std::string huge256 =  // 2^80
      TarBuilder::patch(TarBuilder::header("files/huge", '0', 0644, 0), 124,
                        std::string("\x80\x01") + std::string(10, '\0'));
  std::string gnuGiant = TarBuilder::header("././@LongLink", 'L', 0, uint64_t{1} << 30);
  std::string paxGiantSize = TarBuilder::header("PaxHeaders/x", 'x', 0644, uint64_t{1} << 30);
  std::string paxLength = "99999999999999999999 path=files/x\n";
  std::string paxHugeSize = "33 size=99999999999999999999999\n";
  std::string ustarNul = TarBuilder::header(std::string("files/ok") + '\0' + "evil", '0', 0644, 2);

  std::vector<Case> cases = {
      {"octal size 77777777777 with little data",
       pkgOf({{.name = "files/big", .data = "0123456789", .sizeField = 077777777777ULL}}), false,
       "unexpected end of archive"},
      {"negative base-256 size", rawMember(negative, ""), false, "invalid size field"},
      {"base-256 size of 2^80", rawMember(huge256, ""), false, "invalid size field"},
      {"GNU long name claiming 1 GiB", rawMember(gnuGiant, std::string(512, 'x')), false,
       "long name record too large"},
      {"pax header claiming 1 GiB", rawMember(paxGiantSize, std::string(512, 'x')), false,
       "pax extended header too large"},
      {"pax record with a giant length",
       rawMember(TarBuilder::header("PaxHeaders/x", 'x', 0644, paxLength.size()),
                 paxLength + std::string(512 - paxLength.size(), '\0')),
       false, "invalid pax extended header"},
      {"pax size beyond any number",
       rawMember(TarBuilder::header("PaxHeaders/x", 'x', 0644, paxHugeSize.size()),
                 paxHugeSize + std::string(512 - paxHugeSize.size(), '\0')),
       false, "invalid pax extended header"},
      {"file 10,000 directories deep",
       pkgOf({{.name = "files/" + deep + "f", .data = "deep", .longName = LongName::pax}}), false,
       "File name too long"},
      {"directory 10,000 deep",
       pkgOf({{.name = "files/" + deep, .type = '5', .longName = LongName::gnu}}), false,
       "File name too long"},
      {"name element longer than a directory takes",
       pkgOf(
           {{.name = "files/a/" + std::string(300, 'n'), .data = "x", .longName = LongName::pax}}),
       false, "File name too long"},
      {"name of 64 KiB",
       pkgOf({{.name = "files/" + longElement, .data = "x", .longName = LongName::pax}}), false,
       "longer than a line of the files list may be (65535)"},
      {"64 KiB name that cleans to a short one",
       pkgOf({{.name = "files/" + repeat("./", 33000) + "short",
               .data = "x",
               .longName = LongName::gnu}}),
       false, "longer than"},
      {".. climbing out of the root",
       pkgOf({{.name = "files/../../../outside/", .type = '5'},
              {.name = "files/../../../outside/evil", .data = "x"},
              {.name = "files/a/../../../../x", .data = "y"}}),
       true, ""},
      {"whole path too long, its directory not", pkgOf(tallTree), false, "File name too long"},
      {".. as a file: the root itself", pkgOf({{.name = "files/..", .data = "x"}}), false,
       "Is a directory"},
      {".. as a directory", pkgOf({{.name = "files/../", .type = '5'}}), true, ""},
      {"NUL in a header name ends it",
       rawMember(ustarNul, std::string("ok") + std::string(510, '\0')), true, ""},
      {"NUL in a GNU long name ends it",
       pkgOf({{.name = std::string("files/a/gnu") + '\0' + "/../../x" + std::string(100, 'p'),
               .data = "g",
               .longName = LongName::gnu}}),
       true, ""},
      {"NUL in a pax path",
       pkgOf({{.name = std::string("files/a/pax") + '\0' + "x",
               .data = "p",
               .longName = LongName::pax}}),
       false, "invalid pax extended header"},
      {"line feed in a pax path",
       pkgOf({{.name = "files/a/x\ny", .data = "x", .longName = LongName::pax}}), false,
       "holds a line feed"},
      {"line feed in a directory name", pkgOf({{.name = "files/a\n/", .type = '5'}}), false,
       "holds a line feed"},
      {"line feed in a GNU long name",
       pkgOf({{.name = "files/" + std::string(120, 'g') + "\n",
               .data = "x",
               .longName = LongName::gnu}}),
       false, "holds a line feed"},
      {"temporary-looking name", pkgOf({{.name = "files/a/.kuv-1-0.new", .data = "x"}}), true, ""},
  };
  for (const auto& c : cases) {
    seed(c.what, c.tar, true);
    int status = tryInstall(gzip(c.tar), c.what);
    EXPECT_EQ(status, c.installs ? 0 : 1) << c.what;
    if (!c.installs) {
      std::string err = fatalMessage(
          runKuvBounded({"install", "-y", pkgs / "package.tar.gz"}, {.cwd = dir.path()}).err);
      EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err.substr(0, 300);
    }
  }
}

// What the escapes and NUL-ended names above install, exactly.
TEST_F(HostileTest, NamesResolveBelowTheRoot) {
  std::string tar = packageTar({
      {.name = "files/../../../outside/", .type = '5'},
      {.name = "files/../../../outside/evil", .data = "x"},
      // The longest name a files list takes, cleaning to a short one.
      {.name = "files/" + repeat("./", 32761) + "long", .data = "l", .longName = LongName::pax},
      {.name = std::string("files/gnu") + '\0' + "/../../x" + std::string(100, 'p'),
       .data = "g",
       .longName = LongName::gnu},
  });
  ASSERT_EQ(tryInstall(gzip(tar), "escapes"), 0);
  EXPECT_EQ(readFile(root("outside/evil")), "x");
  EXPECT_EQ(readFile(root("gnu")), "g");
  EXPECT_EQ(readFile(root("long")), "l");
  EXPECT_EQ(readFile(root("var/lib/kuv/installed/evil/files")),
            "gnu\n" + repeat("./", 32761) + "long\n../../../outside/evil\n../../../outside/\n");
  auto r = runKuvBounded({"remove", "-y", "evil"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listRoot(root()), (std::vector<std::string>{"var/", "var/lib/", "var/lib/kuv/",
                                                        "var/lib/kuv/installed/"}));
  EXPECT_EQ(readFile(dir / "outside/keep"), "not kuv's");
}

// A staircase of directories deeper than a path may be: the install fails
// where the path grows too long, and every directory it made goes again.
// Deeper than a path may be, and deeper than the open files a process
// may hold (1,024 by default): refused, and undone whole either way.
TEST_F(HostileTest, DirectoriesDeeperThanAPath) {
  TarBuilder t;
  t.file("pkg.info", infoText("stairs", "1"));
  std::string name = "files/";
  for (int depth = 0; depth < 2100; ++depth) {
    name += "d/";
    t.add({.name = name, .type = '5', .longName = LongName::gnu});
  }
  const std::string file = pkgs / "stairs.tar.gz";
  writeFile(file, gzip(t.tar()));
  for (std::string limit : {"", "256"}) {
    SCOPED_TRACE(limit.empty() ? "no limit of open files" : "ulimit -n " + limit);
    std::vector<std::string> args = {"install", "-y", file};
    if (!limit.empty()) {
      std::vector<std::string> wrapped = {"sh", "-c", "ulimit -n " + limit + " && exec \"$@\"",
                                          "sh"};
      for (const auto& a : kuvArgs(args)) wrapped.push_back(a);
      args = wrapped;
    }
    // Thousands of directories made and undone: slow under the sanitizers
    // on a busy machine, but never stuck.
    auto r = limit.empty() ? runKuvBounded(args, {.cwd = dir.path()}, 120000)
                           : runProgram(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(fatalMessage(r.err).find("File name too long"), std::string::npos)
        << r.err.substr(0, 200);
    EXPECT_EQ(listTree(root("")),
              (std::vector<std::string>{"var/", "var/lib/", "var/lib/kuv/", "var/lib/kuv/lock",
                                        "var/lib/kuv/pending/"}));
    EXPECT_EQ(outside(), outsideBefore);
  }
}

}  // namespace
}  // namespace kuvtest

// The tar reader against archives written by real tools: GNU tar, bsdtar
// and Python's tarfile, in each of their formats. The reference is what the
// test put into the tree and GNU tar's own verbose listing of the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "core/gzip_reader.h"
#include "core/tar_reader.h"
#include "testutil.h"

namespace kuv {
namespace {

// How long the names in a format may be.
enum class Names { v7, ustar, full };

struct Node {
  std::string path;  // as archived, directories with "/"
  enum Kind { dir, file, symlink, hardlink } kind;
  uint32_t mode = 0;
  std::string data;    // of a file
  std::string target;  // of a link
};

std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  return s;
}

std::vector<Node> treeFor(Names names) {
  std::vector<Node> t = {
      {"d/", Node::dir, 0755},
      {"d/file.txt", Node::file, 04755, "hello\n"},
      {"d/big", Node::file, 0644, noise(100000)},
      {"d/empty", Node::file, 0600},
      {"d/sub/", Node::dir, 0750},
      {"d/sub/script", Node::file, 02711, "#!/bin/sh\n"},
      {"d/sticky/", Node::dir, 01777},
      {"d/link", Node::symlink, 0777, "", "file.txt"},
      {"d/hard", Node::hardlink, 04755, "", "d/file.txt"},
  };
  if (names == Names::v7) return t;
  // 143 bytes: a ustar writer has to split it into prefix and name.
  std::string split = "d/" + std::string(60, 'p') + "/";
  t.push_back({split, Node::dir, 0755});
  t.push_back({split + std::string(80, 'q'), Node::file, 0640, "split\n"});
  if (names == Names::ustar) return t;
  std::string longName = "d/" + std::string(110, 'n');
  std::string deep = "d/" + std::string(130, 'x') + "/";
  t.push_back({longName, Node::file, 0644, "long\n"});
  t.push_back({deep, Node::dir, 0755});
  t.push_back({deep + std::string(130, 'y') + "/", Node::dir, 0700});
  t.push_back({deep + std::string(130, 'y') + "/deepfile", Node::file, 0644, "deep\n"});
  // A link name beyond 100 bytes.
  t.push_back({"d/hl", Node::hardlink, 0644, "", longName});
  return t;
}

void makeTree(const std::string& root, const std::vector<Node>& tree) {
  for (const auto& n : tree) {
    std::string p = root + "/" + n.path;
    switch (n.kind) {
      case Node::dir:
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        break;
      case Node::file:
        kuvtest::writeFile(p, n.data, n.mode);
        ASSERT_EQ(chmod(p.c_str(), n.mode), 0) << p;
        break;
      case Node::symlink:
        ASSERT_EQ(symlink(n.target.c_str(), p.c_str()), 0) << p;
        break;
      case Node::hardlink:
        ASSERT_EQ(link((root + "/" + n.target).c_str(), p.c_str()), 0) << p;
        break;
    }
  }
  // Directory modes last, so that a read-only one does not stop the filling.
  for (const auto& n : tree) {
    if (n.kind == Node::dir) {
      ASSERT_EQ(chmod((root + "/" + n.path).c_str(), n.mode), 0);
    }
  }
}

struct Entry {
  std::string name;
  char type;
  uint32_t mode;
  uint64_t size;
  std::string data;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.name << " type " << e.type << " mode " << std::oct << e.mode << std::dec
            << " size " << e.size;
}

uint32_t permsOf(const std::string& s) {
  uint32_t m = 0;
  const uint32_t bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
  for (int i = 0; i < 9; i++) {
    char c = s[1 + i];
    if (c != '-' && c != 'S' && c != 'T') m |= bits[i];
  }
  if (s[3] == 's' || s[3] == 'S') m |= 04000;
  if (s[6] == 's' || s[6] == 'S') m |= 02000;
  if (s[9] == 't' || s[9] == 'T') m |= 01000;
  return m;
}

// GNU tar's verbose listing, without data.
std::vector<Entry> gnuListing(const std::string& archive) {
  auto r = kuvtest::runProgram({"tar", "--numeric-owner", "-tvf", archive}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::map<char, char> types = {{'-', '0'}, {'d', '5'}, {'l', '2'}, {'h', '1'}};
  std::vector<Entry> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string perms, owner, date, time;
    uint64_t size = 0;
    fields >> perms >> owner >> size >> date >> time;
    std::string name;
    std::getline(fields >> std::ws, name);
    EXPECT_TRUE(types.count(perms[0])) << line;
    char type = types.count(perms[0]) ? types.at(perms[0]) : '?';
    if (type == '2') name = name.substr(0, name.find(" -> "));
    if (type == '1') name = name.substr(0, name.find(" link to "));
    out.push_back({name, type, permsOf(perms), size, ""});
  }
  return out;
}

// Everything the tar reader yields, data included; fails the test on error.
std::vector<Entry> readArchive(ByteSource& source) {
  TarReader tar(source, "archive");
  std::vector<Entry> out;
  for (;;) {
    auto m = tar.next();
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m || !*m) return out;
    Entry e{(*m)->name, (*m)->typeFlag, (*m)->mode, (*m)->size, ""};
    for (;;) {
      auto piece = tar.readData(10000);
      EXPECT_TRUE(piece.ok()) << piece.error().message();
      if (!piece || piece->empty()) break;
      e.data.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    out.push_back(e);
  }
}

const char* pythonWriter =
    "import sys, tarfile\n"
    "with tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2])) as t:\n"
    "    t.add('d')\n";

struct Case {
  const char* name;
  std::vector<std::string> command;  // run in the tree's parent; writes ../out.tar
  Names names;
};

const Case cases[] = {
    {"GnuTarGnu", {"tar", "--format=gnu", "--sort=name", "-cf", "../out.tar", "d"}, Names::full},
    {"GnuTarPosix",
     {"tar", "--format=posix", "--sort=name", "-cf", "../out.tar", "d"},
     Names::full},
    {"GnuTarUstar",
     {"tar", "--format=ustar", "--sort=name", "-cf", "../out.tar", "d"},
     Names::ustar},
    {"GnuTarV7", {"tar", "--format=v7", "--sort=name", "-cf", "../out.tar", "d"}, Names::v7},
    {"BsdtarUstar", {"bsdtar", "--format", "ustar", "-cf", "../out.tar", "d"}, Names::ustar},
    {"BsdtarPax", {"bsdtar", "--format", "pax", "-cf", "../out.tar", "d"}, Names::full},
    {"BsdtarGnutar", {"bsdtar", "--format", "gnutar", "-cf", "../out.tar", "d"}, Names::full},
    {"PythonGnu", {"python3", "-c", pythonWriter, "../out.tar", "GNU_FORMAT"}, Names::full},
    {"PythonPax", {"python3", "-c", pythonWriter, "../out.tar", "PAX_FORMAT"}, Names::full},
    {"PythonUstar", {"python3", "-c", pythonWriter, "../out.tar", "USTAR_FORMAT"}, Names::ustar},
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TarCompatTest : public ::testing::TestWithParam<Case> {};

TEST_P(TarCompatTest, ReaderYieldsWhatTheToolWrote) {
  const Case& c = GetParam();
  ASSERT_TRUE(kuvtest::toolInstalled(c.command[0]));
  ASSERT_TRUE(kuvtest::toolInstalled("tar"));  // GNU tar lists the archives
  kuvtest::TempDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  std::vector<Node> tree = treeFor(c.names);
  makeTree(src, tree);
  auto made = kuvtest::runProgram(c.command, {.cwd = src});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string archive = kuvtest::readFile(dir / "out.tar");

  MemorySource memory(std::span(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()));
  std::vector<Entry> got = readArchive(memory);

  // Exactly GNU tar's view of the archive, member by member.
  std::vector<Entry> listed = gnuListing(dir / "out.tar");
  ASSERT_EQ(got.size(), listed.size());
  for (size_t i = 0; i < got.size(); i++) {
    Entry bare = got[i];
    bare.data.clear();
    EXPECT_EQ(bare, listed[i]);
  }

  // And exactly the tree: every node once, of its kind, with its data.
  std::map<std::string, const Node*> nodes;
  for (const auto& n : tree) nodes[n.path] = &n;
  std::set<std::string> seen;
  size_t links = 0;
  for (const auto& e : got) {
    ASSERT_TRUE(nodes.count(e.name)) << "not in the tree: " << e.name;
    EXPECT_TRUE(seen.insert(e.name).second) << "twice: " << e.name;
    const Node& n = *nodes[e.name];
    EXPECT_EQ(e.mode, n.mode) << e.name;
    switch (n.kind) {
      case Node::dir:
        EXPECT_EQ(e.type, '5') << e.name;
        break;
      case Node::symlink:
        EXPECT_EQ(e.type, '2') << e.name;
        break;
      case Node::file:
      case Node::hardlink: {
        // Which of two names for one file is the link is the tool's choice.
        const Node& f = n.kind == Node::file ? n : *nodes[n.target];
        if (e.type == '1') {
          links++;
          EXPECT_EQ(e.size, 0u) << e.name;
        } else {
          EXPECT_EQ(e.type, '0') << e.name;
          EXPECT_TRUE(e.data == f.data) << e.name;
          EXPECT_EQ(e.size, f.data.size()) << e.name;
        }
        break;
      }
    }
  }
  EXPECT_EQ(seen.size(), tree.size());
  EXPECT_EQ(links, size_t(std::count_if(tree.begin(), tree.end(),
                                        [](const Node& n) { return n.kind == Node::hardlink; })));

  // The same through the gzip reader, as a package file is read.
  kuvtest::writeFile(dir / "out.tar.gz", kuvtest::gzip(archive));
  auto fd = sys::openRead(dir / "out.tar.gz");
  ASSERT_TRUE(fd.ok());
  auto gz = GzipReader::start(*fd, dir / "out.tar.gz");
  ASSERT_TRUE(gz.ok());
  EXPECT_TRUE(readArchive(**gz) == got);
}

INSTANTIATE_TEST_SUITE_P(Tools, TarCompatTest, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kuv

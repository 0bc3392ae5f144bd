// The tar reader against archives written by real tools: GNU tar, bsdtar
// and Python's tarfile, in each of their formats. The reference is what the
// test put into the tree and GNU tar's own verbose listing of the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "core/format/gzip_reader.h"
#include "core/format/tar_reader.h"
#include "core/sys/sys_file.h"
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
      case Node::dir: ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p; break;
      case Node::file:
        kuvtest::writeFile(p, n.data, n.mode);
        ASSERT_EQ(chmod(p.c_str(), n.mode), 0) << p;
        break;
      case Node::symlink: ASSERT_EQ(symlink(n.target.c_str(), p.c_str()), 0) << p; break;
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
      case Node::dir: EXPECT_EQ(e.type, '5') << e.name; break;
      case Node::symlink: EXPECT_EQ(e.type, '2') << e.name; break;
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

// Every path of the tree below `dir` with a file's data ("/" for a
// directory), leaving out what lies below `skip`.
std::map<std::string, std::string> treeWithData(const std::string& dir,
                                                const std::string& skip = "\n") {
  std::map<std::string, std::string> out;
  for (const auto& p : kuvtest::listTree(dir)) {
    if (p.starts_with(skip)) continue;
    out[p] = p.ends_with('/') ? "/" : kuvtest::readFile(dir + "/" + p);
  }
  return out;
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string header(const std::string& name, char type, uint64_t size) {
  return kuvtest::TarBuilder::header(name, type, type == '5' ? 0755 : 0644, size);
}

// Packages that a reader could take two ways: kuv installs exactly the tree
// that GNU tar, bsdtar and Python's tarfile extract from each.
TEST(PeerAgreementTest, InstallsWhatEveryPeerExtracts) {
  const std::string info = kuvtest::infoText("peer", "1");
  // A member whose data is itself a whole member.
  const std::string evil = header("files/usr/bin/evil", '0', 5) + padded("EVIL\n");
  const std::string readme = header("files/README", '0', evil.size()) + evil;
  const std::string realPath = "23 path=files/real.txt\n";
  // Seven pieces of data among holes: more than the four a GNU header holds.
  const std::string holes =
      "for i in 1 2 3 4 5 6 7; do printf x | dd of=other/holes bs=1 seek=$((i * 65536)) "
      "conv=notrunc 2>/dev/null; done; ";
  struct Package {
    const char* what;
    std::string archive;  // the tar archive, or empty to run `command`
    std::string command;  // in a staging directory with pkg.info, files/ and other/
  } packages[] = {
      {"directory with a size", kuvtest::TarBuilder()
                                    .file("pkg.info", info)
                                    .dir("files/usr/")
                                    .dir("files/usr/bin/")
                                    .raw(header("files/d/", '5', readme.size()) + readme)
                                    .tar()},
      {"older spelling of a pax header",
       kuvtest::TarBuilder()
           .file("pkg.info", info)
           .raw(header("././@PaxHeader", 'X', realPath.size()) + padded(realPath))
           .file("files/decoy.txt", "real")
           .tar()},
      {"volume label", "", "tar -czf ../pkg.tar.gz -V LABEL pkg.info files"},
      {"old GNU sparse file beside the tree", "",
       holes + "tar --format=gnu -S -czf ../pkg.tar.gz pkg.info files other"},
  };
  for (const auto& c : packages) {
    kuvtest::TempDir dir;
    std::string stage = dir / "stage";
    kuvtest::makeDirs(stage + "/files/usr/bin");
    kuvtest::makeDirs(stage + "/other");
    kuvtest::writeFile(stage + "/pkg.info", info);
    kuvtest::writeFile(stage + "/files/usr/bin/tool", "tool\n");
    std::string pkg = dir / "pkg.tar.gz";
    if (c.archive.empty()) {
      auto made = kuvtest::runProgram({"sh", "-c", c.command}, {.cwd = stage});
      ASSERT_EQ(made.status, 0) << c.what << ": " << made.err;
    } else {
      kuvtest::writeFile(pkg, kuvtest::gzip(c.archive));
    }
    kuvtest::makeDirs(dir / "kuv-root");
    auto r = kuvtest::runKuv({"install", "-y", pkg}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    auto installed = treeWithData(dir / "kuv-root", "var/");
    EXPECT_FALSE(installed.empty()) << c.what;

    const std::vector<std::string> peers[] = {
        {"tar", "-xzf", pkg},
        {"bsdtar", "-xzf", pkg},
        {"python3", "-c", "import sys, tarfile; tarfile.open(sys.argv[1]).extractall()", pkg},
    };
    for (const auto& peer : peers) {
      ASSERT_TRUE(kuvtest::toolInstalled(peer[0]));
      std::string out = dir / ("by-" + peer[0]);
      kuvtest::makeDirs(out);
      auto x = kuvtest::runProgram(peer, {.cwd = out});
      EXPECT_EQ(x.status, 0) << c.what << ", " << peer[0] << ": " << x.err;
      EXPECT_EQ(installed, treeWithData(out + "/files")) << c.what << ", " << peer[0];
    }
  }
}

// Packages that the peers themselves read two ways are refused, and nothing
// is installed: bsdtar takes data after a pax size or a hard link's size in
// a pax archive, GNU tar and Python none; GNU tar passes over the size of a
// symbolic link, a device, a FIFO or a file named as a directory, the
// others read none (or, for the file, Python does too). Which is what every
// peer lists is checked here as well, so that the table keeps to real
// disagreements.
TEST(PeerAgreementTest, RefusesWhatPeersDisagreeOn) {
  const std::string info = kuvtest::infoText("split", "1");
  const std::string record = header("pkg.info", '0', info.size()) + padded(info);
  const std::string readme = header("files/README", '0', 5) + padded("EVIL\n");
  const std::string paxSize = "13 size=1024\n";
  const std::string mtime = "13 mtime=100\n";
  auto pax = [](char type, const std::string& rec) {
    return header("././@PaxHeader", type, rec.size()) + padded(rec);
  };
  auto none = [](const std::string& name, int at) {
    return "data for a member that carries none: " + name + " at offset " + std::to_string(at);
  };
  auto sized = [&](const std::string& name, char type) {
    return header(name, type, readme.size());
  };
  struct Package {
    const char* what;
    std::string archive;  // followed by `readme` and the end
    std::string error;    // after "tar PKG: "
  } packages[] = {
      {"directory with a pax size", record + pax('x', paxSize) + header("files/d/", '5', 0),
       none("files/d/", 2048)},
      {"hard link with a size in a pax archive",
       record + pax('g', mtime) + header("files/h", '1', readme.size()), none("files/h", 2048)},
      {"volume label with a size", record + sized("LABEL", 'V'),
       "volume label with data at offset 1024"},
      {"symbolic link with a size", record + sized("files/s", '2'), none("files/s", 1024)},
      {"character device with a size", record + sized("files/c", '3'), none("files/c", 1024)},
      {"block device with a size", record + sized("files/b", '4'), none("files/b", 1024)},
      {"FIFO with a size", record + sized("files/f", '6'), none("files/f", 1024)},
      {"old-style directory with a size", record + sized("files/d/", '\0'), none("files/d/", 1024)},
      {"file named as a directory, with a size", record + sized("files/d/", '0'),
       none("files/d/", 1024)},
      {"symbolic link with a size outside the tree", record + sized("other/s", '2'),
       none("other/s", 1024)},
      {"pkg.info a symbolic link with a size", sized("pkg.info", '2') + record,
       none("pkg.info", 0)},
  };
  for (const auto& c : packages) {
    kuvtest::TempDir dir;
    std::string pkg = dir / "pkg.tar.gz";
    std::string tar = c.archive + readme + std::string(1024, '\0');
    kuvtest::writeFile(pkg, kuvtest::gzip(tar));
    // The peers do list it differently.
    std::set<std::string> listings;
    for (const auto& peer : std::vector<std::vector<std::string>>{
             {"tar", "-tzf", pkg},
             {"bsdtar", "-tzf", pkg},
             {"python3", "-c",
              "import sys, tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name)", pkg}}) {
      auto listed = kuvtest::runProgram(peer, {});
      listings.insert(listed.out);
    }
    EXPECT_GT(listings.size(), 1u) << c.what;
    kuvtest::makeDirs(dir / "kuv-root");
    auto r = kuvtest::runKuv({"install", "-y", pkg}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << c.what;
    const std::string failed =
        c.archive.starts_with(record) ? "Could not install package" : "Could not read package";
    EXPECT_EQ(kuvtest::fatalMessage(r.err), failed + "\nError: tar " + pkg + ": " + c.error + "\n")
        << c.what;
    EXPECT_FALSE(kuvtest::exists(dir / "kuv-root/README")) << c.what;
    EXPECT_FALSE(kuvtest::exists(dir / "kuv-root/var/lib/kuv/installed/split")) << c.what;
  }
}

// A sparse file's stored data is not the file: installing it would leave
// something else than its maker archived, so it is refused, named. GNU
// tar's own default form (`tar -S`, a member of type 'S') is a type kuv
// does not install, and said so; the pax forms and bsdtar's are sparse
// regular files.
TEST(PeerAgreementTest, SparseFilesAreRefused) {
  const std::string sparse = "ExtractTarGz: a sparse file cannot be installed: ";
  const std::string typeS = "ExtractTarGz: uknown type: 83 in ";
  struct Writer {
    const char* tool;
    std::string command;  // writes ../pkg.tar.gz
    const std::string& error;
  } writers[] = {
      {"tar", "tar -S -czf ../pkg.tar.gz pkg.info files", typeS},
      {"tar", "tar --format=posix -S --sparse-version=0.0 -czf ../pkg.tar.gz pkg.info files",
       sparse},
      {"tar", "tar --format=posix -S --sparse-version=0.1 -czf ../pkg.tar.gz pkg.info files",
       sparse},
      {"tar", "tar --format=posix -S --sparse-version=1.0 -czf ../pkg.tar.gz pkg.info files",
       sparse},
      {"bsdtar", "bsdtar -czf ../pkg.tar.gz pkg.info files", sparse},
  };
  for (const auto& c : writers) {
    ASSERT_TRUE(kuvtest::toolInstalled(c.tool));
    kuvtest::TempDir dir;
    std::string stage = dir / "stage";
    kuvtest::makeDirs(stage + "/files/usr/share");
    kuvtest::writeFile(stage + "/pkg.info", kuvtest::infoText("sparse", "1"));
    // 3 MiB of hole, then three bytes.
    auto made = kuvtest::runProgram(
        {"sh", "-c",
         "printf abc | dd of=files/usr/share/holes bs=1 seek=3145728 2>/dev/null && " + c.command},
        {.cwd = stage});
    ASSERT_EQ(made.status, 0) << c.command << ": " << made.err;
    // Where the file system keeps no holes, the tool writes a plain file.
    kuvtest::makeDirs(dir / "kuv-root");
    auto r = kuvtest::runKuv({"install", "-y", dir / "pkg.tar.gz"}, {.cwd = dir.path()});
    if (r.status == 0 && kuvtest::readFile(dir / "kuv-root/usr/share/holes").size() == 3145731)
      GTEST_SKIP() << "no holes here: " << c.command;
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(kuvtest::fatalMessage(r.err),
              "Could not install package\nError: " + c.error + "kuv-root/usr/share/holes\n")
        << c.command;
    EXPECT_FALSE(kuvtest::exists(dir / "kuv-root/usr/share/holes")) << c.command;
    EXPECT_FALSE(kuvtest::exists(dir / "kuv-root/var/lib/kuv/installed/sparse")) << c.command;
  }
}

}  // namespace
}  // namespace kuv

/*
 * Runs programs as child processes under controlled conditions and builds the files, package
 * archives and expected texts that tests compare against. A run goes through BackgroundRun: the
 * constructor forks and sends the child's output to files in a private TempDir, wait() reaps the
 * child and reads those files, and the destructor kills what was never waited for. Archives grow
 * as a byte string in TarBuilder and pass through gzip to disk. System call failures in the
 * helpers mostly become exceptions through fail(), while a hung or crashed kuv becomes a test
 * failure.
 */
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kuvtest {

bool isRoot() { return geteuid() == 0; }

namespace {

// Reads errno, so it must be called right after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Gives every directory below `p` owner rwx so the tree can be removed
// whatever a test did to its modes.
void unlock(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  // symlink_status does not follow links, so a link to a directory stops here and the chmod below
  // cannot touch a directory outside the tree.
  if (ec || st.type() != fs::file_type::directory) return;
  ::chmod(p.c_str(), 0700);
  // Listing comes after the chmod because it needs read and search permission on p. With ec, a
  // directory that still cannot be opened gives an empty range.
  for (auto& e : fs::directory_iterator(p, ec)) unlock(e.path());
}

// Whether users other than the owner may search every directory down to
// `path` and have `bits` (of 07) on `path` itself. The unprivileged child
// is such a user for anything the suite made as root.
bool othersReach(const std::string& path, mode_t bits) {
  struct stat st;
  // Steps to the parent before each stat, so `path` itself is left to the last line: for /a/b/tool
  // this checks /a/b, /a and then /.
  for (fs::path p = fs::absolute(path).lexically_normal(); p != p.root_path();) {
    p = p.parent_path();
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  // All the bits must be present: mode 0755 satisfies 05, mode 0711 does not.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & bits) == bits;
}

// Where throwaway directories go: $TMPDIR, unless the suite runs as root
// and others cannot enter it, for then no directory below it would be of
// use to the unprivileged child.
std::string tempBase() {
  const char* base = getenv("TMPDIR");
  if (!base || !*base) return "/tmp";
  // Matters only for root, since otherwise the child runs as the suite's own user and can enter
  // whatever the suite can.
  if (isRoot() && !othersReach(base, S_IXOTH)) return "/tmp";
  return base;
}

}  // namespace

std::string reachableByOthers(const std::string& path) {
  // Read permission is asked for as well as execute because a script's interpreter has to open the
  // file.
  if (!isRoot() || othersReach(path, S_IROTH | S_IXOTH)) return path;
  static std::mutex lock;
  static std::map<std::string, std::string> copies;
  // Made once per test process, removed at its exit.
  static TempDir shared;
  std::lock_guard<std::mutex> hold(lock);
  // The new entry is already counted by size() below, so the first copy goes to directory "1" and
  // the next to "2". Tools from different places with the same file name therefore don't collide.
  // A later call for the same path returns the first copy, even if the original has changed since.
  auto [it, fresh] = copies.try_emplace(path);
  if (fresh) {
    std::string dir = shared / std::to_string(copies.size());
    // The umask can narrow the mode of a new directory, hence the explicit 0755 after it.
    makeDirs(dir);
    ::chmod(dir.c_str(), 0755);
    it->second = dir + "/" + fs::path(path).filename().string();
    writeFile(it->second, readFile(path), 0755);
  }
  return it->second;
}

TempDir::TempDir() {
  std::string tmpl = tempBase() + "/kuvtest.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer. It
  // creates the directory with mode 0700, which the chmod then opens to others.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) fail("mkdtemp");
  path_ = buf.data();
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  unlock(path_);
  // The error code keeps remove_all from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& givenArgs, const RunOptions& opts) {
  std::vector<std::string> args = givenArgs;
  const bool dropPrivileges = opts.unprivileged && isRoot();
  // Only a name with a slash is a path; a bare name is left for execvp to look up in PATH. The
  // copy is made before the fork, so the child needs neither the lock nor the map.
  if (dropPrivileges && args[0].find('/') != std::string::npos)
    args[0] = reachableByOthers(args[0]);
  std::string outPath = io_ / "out", errPath = io_ / "err", inPath = io_ / "in";
  int inPipe[2] = {-1, -1};
  // Written before the fork so that the child finds it complete.
  if (opts.in.kind == Stdin::file) writeFile(inPath, opts.in.data);
  if (opts.in.kind == Stdin::pipe && ::pipe(inPipe) != 0) fail("pipe");

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Opened before the change of directory, umask and user: io_ may be a relative path, its files
    // belong to the suite's user, and uid 65534 could not create files in it.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    switch (opts.in.kind) {
      case Stdin::null: ::dup2(::open("/dev/null", O_RDONLY), 0); break;
      case Stdin::file: ::dup2(::open(inPath.c_str(), O_RDONLY), 0); break;
      // The child must drop its copy of the write end, or it would never see end of file on its
      // own input.
      case Stdin::pipe:
        ::dup2(inPipe[0], 0);
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        break;
      case Stdin::closed: ::close(0); break;
    }
    // Setup failures have their own statuses: 126 for the directory, 125 for dropping privileges,
    // 127 for exec. _exit skips exit handlers and static destructors, which would otherwise remove
    // the parent's shared directory and flush its buffered output a second time.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    ::umask(opts.umask);
    if (dropPrivileges) {
      // The user id goes last, because after setuid the process no longer has the right to change
      // its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
    }
    // Only the three standard streams go with it: descriptors the test
    // process holds would count against the child's limit of open files.
    ::close_range(3, ~0U, 0);
    // Holds pointers into `args`, which must stay unchanged until execvp.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  if (opts.in.kind == Stdin::pipe) {
    ::close(inPipe[0]);
    // The child may stop reading early; a full pipe must not hang the test.
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    const char* p = opts.in.data.data();
    size_t left = opts.in.data.size();
    // write may take only part of the data, so p and left move on by what it accepted.
    while (left > 0) {
      ssize_t n = ::write(inPipe[1], p, left);
      if (n < 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(inPipe[1]);
  }
}

BackgroundRun::~BackgroundRun() {
  // wait() has already reaped the child, and its pid may by now belong to another process.
  if (pid_ < 0) return;
  kill();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void BackgroundRun::kill() {
  // The guard matters: with pid -1, kill(2) would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// To be called once per run, since it gives up pid_ at the end.
RunResult BackgroundRun::wait(int limitMs) {
  int wstatus = 0;
  if (limitMs < 0) {
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  } else {
    const int64_t deadline = nowMicros() + int64_t{limitMs} * 1000;
    // Polls after 50, 100, 200 microseconds and so on, doubling up to 5000, so that short runs are
    // noticed quickly and long ones cost little.
    for (int64_t pause = 50;; pause = std::min<int64_t>(pause * 2, 5000)) {
      pid_t done = waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) fail("waitpid");
      // Checked only after waitpid found the child still running, so a run already over at this
      // poll is not called timed out. If it ends by itself just before the kill, wstatus holds its
      // real end although timedOut_ is set.
      if (nowMicros() > deadline) {
        timedOut_ = true;
        kill();
        while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      ::usleep(static_cast<useconds_t>(pause));
    }
  }
  pid_ = -1;
  RunResult r;
  r.out = readFile(io_ / "out");
  r.err = readFile(io_ / "err");
  // Exit 3 gives 3 and SIGKILL (9) gives 137. A program that itself exits with 137 looks the same.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& opts) {
  // The temporary lives until wait() has read the output files; its TempDir is removed afterwards.
  return BackgroundRun(args, opts).wait();
}

std::vector<std::string> kuvArgs(const std::vector<std::string>& args) {
  std::vector<std::string> all{KUV_TEST_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

RunResult runKuv(const std::vector<std::string>& args, const RunOptions& opts) {
  return runProgram(kuvArgs(args), opts);
}

RunResult runKuvBounded(const std::vector<std::string>& args, const RunOptions& opts, int limitMs) {
  BackgroundRun run(kuvArgs(args), opts);
  RunResult r = run.wait(limitMs);
  // Tested first because a run killed at the limit also has a status above 128. ADD_FAILURE does
  // not return, so the caller still gets the result.
  if (run.timedOut())
    ADD_FAILURE() << "kuv still running after " << limitMs << " ms";
  else if (r.status >= 128)
    ADD_FAILURE() << "kuv ended by signal " << r.status - 128 << "\n" << r.err;
  return r;
}

int64_t nowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Two seconds and 5000000 ns give 2005000.
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string fatalMessage(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  // The marker text makes a comparison with the expected message fail and shows what was printed
  // instead.
  if (!std::regex_search(err, m, stamp)) return "<no date and time prefix> " + err;
  return err.substr(m.length(0));
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) fail("open " + path);
  // A short write counts as a failure too. The chmod below sets the exact mode, which open alone
  // would not do under a umask or for a file that already exists.
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    fail("write " + path);
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string; use exists() to tell it from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling symlink count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // Has bits set outside 07777, so it equals no real result.
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

void renumberTree(const std::string& dir) {
  if (!exists(dir)) return;
  const std::string copy = dir + ".renumbered";
  // The copy is made while the original still exists, so no inode number in use can be handed out
  // again. It lies beside `dir`, which keeps the rename within one file system.
  auto r = runProgram({"cp", "-a", dir, copy}, {});
  // Leaves only this function, with the original tree untouched; the calling test runs on.
  ASSERT_EQ(r.status, 0) << r.err;
  fs::remove_all(dir);
  fs::rename(copy, dir);
}

std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing `dir` gives an empty list rather than an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // is_directory follows links, so the second test keeps a link to a directory from getting a
    // slash.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> listRoot(const std::string& root) {
  auto all = listTree(root);
  std::erase_if(all, [](const std::string& p) {
    // Matches the whole path, so something left inside pending/ is still listed.
    return p == "var/lib/kuv/lock" || p == "var/lib/kuv/pending/";
  });
  return all;
}

void makeEntry(const std::string& root, const std::string& name, std::optional<std::string> info,
               std::optional<std::string> files) {
  std::string dir = root + "/var/lib/kuv/installed/" + name;
  makeDirs(dir);
  if (info) writeFile(dir + "/info", *info);
  if (files) writeFile(dir + "/files", *files);
}

std::string infoText(const std::string& name, const std::string& version,
                     const std::string& description, const std::string& type) {
  return "name: " + name + "\ndescription: " + description + "\nversion: " + version +
         "\ntype: " + type + "\n";
}

// ---- tar ----

namespace {

void putOctal(char* field, size_t width, uint64_t value) {
  // width includes the terminating NUL
  std::string digits;
  // Runs at least once so that zero gives "0". In a field of width 8, 0644 becomes "0000644" and a
  // NUL.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value);
  if (digits.size() > width - 1) {
    // base-256, as GNU tar writes large values
    std::memset(field, 0, width);
    field[0] = static_cast<char>(0x80);
    return;
  }
  std::string padded(width - 1 - digits.size(), '0');
  padded += digits;
  std::memcpy(field, padded.data(), width - 1);
  field[width - 1] = 0;
}

void putBase256(char* field, size_t width, uint64_t value) {
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  // Big-endian, filled from the last byte; i stops above 0 to keep the marker byte. In 12 bytes,
  // 8589934592 (2 to the 33rd) sets only byte 7, to 2.
  for (size_t i = width - 1; i > 0 && value; --i, value >>= 8)
    field[i] = static_cast<char>(value & 0xff);
}

// Fills in the checksum of the 512-byte header block at `h`: the sum of its
// bytes, unsigned, with the checksum field itself counted as blanks.
void sealHeader(char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // The cast matters where char is signed: a byte of 0x80 must add 128, not -128.
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  char chk[8];
  // Six digits suffice: 512 bytes of 255 add up to 130560, octal 377000. The field ends up as
  // digits, NUL, blank.
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(h + 148, chk, 7);
  h[155] = ' ';
}

}  // namespace

std::string TarBuilder::pad(const std::string& data) {
  std::string out = data;
  // Sizes 0, 1, 512 and 513 become 0, 512, 512 and 1024.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string TarBuilder::pax(const std::string& key, const std::string& value) {
  // LEN counts itself
  size_t body = key.size() + value.size() + 3;
  // Tries lengths upwards until one agrees with its own digit count. For "path" and a 91-byte
  // value, body is 98: 99 and 100 fail, and 101 fits as 3 + 98.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string TarBuilder::patch(std::string tar, size_t at, const std::string& bytes) {
  tar.replace(at, bytes.size(), bytes);
  // Rounds down to the block start: offset 600 lies in the block at 512. That block must be a
  // complete header, since eight bytes in it are overwritten with the checksum.
  sealHeader(&tar[at / 512 * 512]);
  return tar;
}

std::string TarBuilder::header(const std::string& name, char type, uint32_t mode, uint64_t size,
                               const std::string& linkName) {
  char h[512];
  std::memset(h, 0, sizeof h);
  // A name of 100 bytes or more fills the field without a NUL, and the rest is dropped.
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  putOctal(h + 100, 8, mode);
  putOctal(h + 108, 8, 0);
  putOctal(h + 116, 8, 0);
  // The limit is eleven octal digits, 8 GiB less one byte, the most the 12-byte field holds beside
  // its NUL.
  if (size > 077777777777ULL)
    putBase256(h + 124, 12, size);
  else
    putOctal(h + 124, 12, size);
  putOctal(h + 136, 12, 0);
  h[156] = type;
  std::memcpy(h + 157, linkName.data(), std::min<size_t>(linkName.size(), 100));
  // The literal is split because "\000" in one piece would be read as a single NUL, losing both
  // version digits.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  // Must come last, as the checksum covers the fields set above.
  sealHeader(h);
  return std::string(h, sizeof h);
}

TarBuilder& TarBuilder::add(Member m) {
  std::string name = m.name;
  // The long-name record goes directly before the member it describes, whose own header then
  // carries only the first 100 bytes. The GNU form counts a trailing NUL in its size. A record is
  // written whenever longName asks for one, even for a short name.
  if (m.longName == Member::LongName::gnu) {
    body_ += header("././@LongLink", 'L', 0, name.size() + 1);
    body_ += pad(name + std::string(1, '\0'));
    name = name.substr(0, 100);
  } else if (m.longName == Member::LongName::pax) {
    std::string rec = pax("path", name);
    body_ += header("PaxHeaders/x", 'x', 0644, rec.size());
    body_ += pad(rec);
    name = name.substr(0, 100);
  }
  // A false size changes only the header; the data that follows keeps its real length and padding.
  uint64_t size = m.sizeField ? *m.sizeField : m.data.size();
  body_ += header(name, m.type, m.mode, size, m.linkName);
  body_ += pad(m.data);
  return *this;
}

TarBuilder& TarBuilder::file(const std::string& name, const std::string& data, uint32_t mode) {
  return add({.name = name, .type = '0', .mode = mode, .data = data});
}

TarBuilder& TarBuilder::dir(const std::string& name, uint32_t mode) {
  return add({.name = name, .type = '5', .mode = mode});
}

TarBuilder& TarBuilder::symlink(const std::string& name, const std::string& target) {
  return add({.name = name, .type = '2', .mode = 0777, .linkName = target});
}

TarBuilder& TarBuilder::raw(const std::string& bytes) {
  // Not padded, so bytes that don't fill whole blocks shift the headers added after them off the
  // 512-byte grid.
  body_ += bytes;
  return *this;
}

std::string TarBuilder::tar(bool withEnd) const {
  return withEnd ? body_ + std::string(1024, '\0') : body_;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Sized for the worst case, so one deflate call with Z_FINISH can complete; the string is cut to
  // the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void writePackage(const std::string& path, const std::string& pkgInfo,
                  const std::vector<TarBuilder::Member>& members) {
  TarBuilder t;
  t.file("pkg.info", pkgInfo);
  for (const auto& m : members) t.add(m);
  writeFile(path, gzip(t.tar()));
}

::testing::AssertionResult toolInstalled(const std::string& program) {
  const char* path = getenv("PATH");
  // An unset PATH is searched as an empty one, which finds nothing and so reports failure.
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
      return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << program << " is not installed (scripts/install-deps test installs it)";
}

std::string KuvRootTest::root(const std::string& rel) const {
  return rel.empty() ? dir / "kuv-root" : dir / ("kuv-root/" + rel);
}

std::string KuvRootTest::entry(const std::string& name) const {
  return root("var/lib/kuv/installed/" + name);
}

RunResult KuvRootTest::kuv(const std::vector<std::string>& args, RunOptions opts) const {
  // Replaces a cwd set by the caller, because the binary's root is relative and has to resolve to
  // this test's `dir`.
  opts.cwd = dir.path();
  // Only a guard against a run that never ends; no test is timed by it.
  return runKuvBounded(args, opts, 120000);
}

namespace out {

std::string listed(const std::string& name, const std::string& version) {
  // Relies on infoText's default description and type, so it fits only entries made with those.
  return sep + infoText(name, version);
}

std::string shown(const std::string& name, const std::string& version,
                  const std::string& description) {
  return sep + infoText(name, version, description) + sep;
}

std::string notFound(const std::string& name) {
  return "Package (" + name + ") could not be found\n";
}

std::string removing(const std::string& rel) { return "Removing: kuv-root/" + rel + "\n"; }

std::string entryGone(const std::string& name) { return removing("var/lib/kuv/installed/" + name); }

std::string removed(const std::string& name) {
  return "Package (" + name + ") was successfully removed!\n";
}

std::string installed(const std::string& name) {
  return "Package (" + name + ") was successfully installed!\n";
}

std::string skipping(const std::string& name) { return "Skipping package (" + name + ")...\n"; }

}  // namespace out

}  // namespace kuvtest

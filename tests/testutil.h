// Shared helpers of the test suite: throwaway directories, running the kuv
// binary, and making package files with odd members.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kuvtest {

// A fresh directory below $TMPDIR (or /tmp), mode 0755 so that an
// unprivileged child can use it; removed with everything in it on
// destruction, whatever modes the test left behind.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// How the child's standard input is set up.
struct Stdin {
  enum Kind { null, pipe, file, closed } kind = null;
  std::string data;
  static Stdin fromPipe(std::string d) { return {pipe, std::move(d)}; }
  static Stdin fromFile(std::string d) { return {file, std::move(d)}; }
  static Stdin none() { return {closed, {}}; }
};

struct RunOptions {
  Stdin in;
  // Working directory; the test binary's root is "kuv-root" below it.
  std::string cwd;
  // Run as an unprivileged user (uid/gid 65534) when the suite runs as
  // root, so that permission cases hold there too.
  bool unprivileged = false;
  mode_t umask = 022;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs the kuv test binary (root "kuv-root", relative to opts.cwd) with
// `args` and waits for it.
RunResult runKuv(const std::vector<std::string>& args, const RunOptions& opts);

// Runs any program the same way (args[0] is looked up in PATH).
RunResult runProgram(const std::vector<std::string>& args, const RunOptions& opts);

// The fatal report's message: standard error less its "YYYY/MM/DD HH:MM:SS "
// prefix, or a text saying why the prefix is wrong.
std::string fatalMessage(const std::string& err);

bool isRoot();

// A path of `path` that the unprivileged user can read and run: `path`
// itself where that user can reach it, otherwise a copy in a directory it
// can enter. runProgram and runKuv use it for the program of an
// unprivileged run; a script handed to an interpreter needs it too.
std::string reachableByOthers(const std::string& path);

// Files.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);    // lstat succeeds
mode_t modeOf(const std::string& path);  // permission bits incl. suid/sgid/sticky
void makeDirs(const std::string& path);
// Every path below `dir`, relative, sorted, directories with a trailing "/".
std::vector<std::string> listTree(const std::string& dir);
// The tree at `dir` copied whole (bytes, modes, links) and put back in its
// place: every file and directory under a new inode number, as a restored
// image or a file system mounted again may bring them back. Nothing there,
// nothing done.
void renumberTree(const std::string& dir);
// listTree of a kuv root without kuv's own bookkeeping beside the database
// (the lock file and the empty pending directory), which stays once made.
std::vector<std::string> listRoot(const std::string& root);

// A database entry below `root` made directly, without the installer.
// Either text may be nullopt to leave that file out.
void makeEntry(const std::string& root, const std::string& name, std::optional<std::string> info,
               std::optional<std::string> files);
std::string infoText(const std::string& name, const std::string& version,
                     const std::string& description = "A package", const std::string& type = "bin");

// Tar archives built member by member from raw headers, so that tests can
// make members that real tools refuse to write.
class TarBuilder {
 public:
  struct Member {
    std::string name;
    char type = '0';
    uint32_t mode = 0644;
    std::string data;
    std::string linkName;
    // Put the name in a GNU "L" record or a pax "path" record when it does
    // not fit the header (or always, when forced).
    enum class LongName { none, gnu, pax } longName = LongName::none;
    std::optional<uint64_t> sizeField;  // a lying size field
  };
  TarBuilder& add(Member m);
  TarBuilder& file(const std::string& name, const std::string& data, uint32_t mode = 0644);
  TarBuilder& dir(const std::string& name, uint32_t mode = 0755);
  TarBuilder& symlink(const std::string& name, const std::string& target);
  // Appends raw bytes (for damaged archives).
  TarBuilder& raw(const std::string& bytes);
  // The archive with its two zero blocks (unless `withEnd` is false).
  std::string tar(bool withEnd = true) const;

  // One 512-byte header block with a correct checksum.
  static std::string header(const std::string& name, char type, uint32_t mode, uint64_t size,
                            const std::string& linkName = "");
  // `tar` (one header or a whole archive) with `bytes` written at `at`, and
  // the checksum of the header block they fall in made right again, so that
  // a reader gets as far as the fields themselves.
  static std::string patch(std::string tar, size_t at, const std::string& bytes);
  // One pax extended header record, "LEN key=value\n".
  static std::string pax(const std::string& key, const std::string& value);
  // `data` padded with NUL bytes to whole blocks.
  static std::string pad(const std::string& data);

 private:
  std::string body_;
};

// RFC 1952 gzip of `data` (one member).
std::string gzip(const std::string& data);

// A package file: pkg.info first, then the given members, gzip-compressed,
// written to `path`.
void writePackage(const std::string& path, const std::string& pkgInfo,
                  const std::vector<TarBuilder::Member>& members);

}  // namespace kuvtest

namespace kuvtest {

// A run of a program in the background, for tests that kill it at
// a chosen moment or must not wait for it without end. Standard output and
// error go to files, read by wait().
class BackgroundRun {
 public:
  // Starts `args` (args[0] looked up in PATH), like runProgram.
  BackgroundRun(const std::vector<std::string>& args, const RunOptions& opts);
  ~BackgroundRun();  // a run still going is killed and reaped
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  void kill();  // SIGKILL; harmless once the run has ended
  // Waits at most `limitMs` milliseconds (no limit when negative); a run
  // that is still going then is killed, and timedOut() says so.
  RunResult wait(int limitMs = -1);
  bool timedOut() const { return timedOut_; }

 private:
  TempDir io_;
  pid_t pid_ = -1;
  bool timedOut_ = false;
};

// The argument vector that runs the kuv test binary with `args`.
std::vector<std::string> kuvArgs(const std::vector<std::string>& args);

// runKuv with a time limit: a run that is still going after `limitMs` is
// killed, and the test fails. Reports a crash (status >= 128) as a failure
// too, so that callers only look at what a clean end left. The limit finds
// a run that hangs; a loaded machine or a sanitizer may slow a run that
// finishes a stopped one to many seconds.
RunResult runKuvBounded(const std::vector<std::string>& args, const RunOptions& opts,
                        int limitMs = 60000);

// Microseconds of a clock that never jumps.
int64_t nowMicros();

// Whether `program` is on PATH. The tools the suite checks kuv against are
// all installed by `scripts/install-deps test`, so a missing one is a
// failure, never a skip:
//   ASSERT_TRUE(toolInstalled("zsh"));
::testing::AssertionResult toolInstalled(const std::string& program);

// A test with a throwaway directory `dir` whose "kuv-root" is the root of
// the kuv it runs.
class KuvRootTest : public ::testing::Test {
 protected:
  // The root, or `rel` below it.
  std::string root(const std::string& rel = "") const;
  // The database entry of package `name`.
  std::string entry(const std::string& name) const;
  // kuv with `args`, run in `dir`; a crash or a hang fails the test.
  RunResult kuv(const std::vector<std::string>& args, RunOptions opts = {}) const;

  TempDir dir;
};

// What kuv prints, line by line, for the expected outputs of tests.
namespace out {

inline const std::string sep = "----------------\n";
inline const std::string installQuestion = "Do you wish to install this package? [y\\N] ";
inline const std::string removeQuestion = "Do you wish to remove this package? [y\\N] ";

// A record as `info` and `list` show it, one after another: each opened by
// the separator, the run closed by one more (or a not-found line).
std::string listed(const std::string& name, const std::string& version);
// A record as `install` and `remove` show it: between two separators.
std::string shown(const std::string& name, const std::string& version = "1.0",
                  const std::string& description = "A package");
std::string notFound(const std::string& name);
// The line of a path removed, `rel` below the root.
std::string removing(const std::string& rel);
// The line of a database entry removed, which ends every removal.
std::string entryGone(const std::string& name);
std::string removed(const std::string& name);
std::string installed(const std::string& name);
std::string skipping(const std::string& name);

}  // namespace out

}  // namespace kuvtest

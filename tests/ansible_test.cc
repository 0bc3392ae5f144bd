// The Ansible module (contrib/ansible/kuv.py) run by ansible-playbook
// against the test binary: idempotent installs, upgrades and removals,
// check mode and diff, and kuv's own error text on failure. The playbook
// asserts each task's outcome; the test checks what is on disk.
#include <gtest/gtest.h>

#include "testutil.h"

namespace kuvtest {
namespace {

// What every task but the last asserts; the last writes kuv's error text
// where the test can compare it with kuv's own.
const std::string playbook = R"(
- hosts: localhost
  connection: local
  gather_facts: false
  vars:
    ansible_python_interpreter: /usr/bin/python3
  tasks:
    - name: a fresh install
      kuv: {path: pkgs/hello-1.tar.gz, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [r.changed, "r.version == '1.0'", "r.previous_version is none"]}

    - name: the same version again
      kuv: {path: pkgs/hello-1.tar.gz, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [not r.changed, r.stdout is not defined]}

    - name: the same version forced
      kuv: {path: pkgs/hello-1.tar.gz, executable: "{{ kuv }}", force: true}
      register: r
    - assert: {that: [r.changed, "'successfully installed' in r.stdout"]}

    - name: an upgrade in check mode, with its diff
      kuv: {path: pkgs/hello-2.tar.gz, executable: "{{ kuv }}"}
      check_mode: true
      diff: true
      register: r
    - assert:
        that: [r.changed, "r.diff.before == 'hello 1.0\n'", "r.diff.after == 'hello 2.0\n'",
               r.stdout is not defined]
    - name: which changed nothing
      kuv: {path: pkgs/hello-1.tar.gz, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [not r.changed]}

    - name: the upgrade
      kuv: {path: pkgs/hello-2.tar.gz, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [r.changed, "r.version == '2.0'", "r.previous_version == '1.0'"]}

    - name: a downgrade
      kuv: {path: pkgs/hello-1.tar.gz, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [r.changed, "r.version == '1.0'"]}

    - name: a removal in check mode
      kuv: {name: hello, state: absent, executable: "{{ kuv }}"}
      check_mode: true
      diff: true
      register: r
    - assert: {that: [r.changed, "r.diff.before == 'hello 1.0\n'", "r.diff.after == ''"]}

    - name: the removal, by the file's record
      kuv: {path: pkgs/hello-1.tar.gz, state: absent, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [r.changed, "r.version is none", "'successfully removed' in r.stdout"]}

    - name: absent already
      kuv: {name: hello, state: absent, executable: "{{ kuv }}"}
      register: r
    - assert: {that: [not r.changed]}

    - name: a file without a record
      kuv: {path: pkgs/norecord.tar.gz, executable: "{{ kuv }}"}
      register: r
      ignore_errors: true
    - assert:
        that: [r.failed, "r.msg == 'Could not read package\nError: pkg.info not found in archive'"]

    - name: a package that kuv refuses
      kuv: {path: pkgs/refused.tar.gz, executable: "{{ kuv }}"}
      register: r
      ignore_errors: true
    - assert: {that: [r.failed, not r.changed, "r.version is none"]}
    - copy: {content: "{{ r.msg }}", dest: refused.msg}
)";

// The tasks build on each other, so their order matters: hello goes from absent to 1.0, is forced
// to 1.0 again, rises to 2.0, returns to 1.0 and is removed. The check mode tasks in between must
// leave the installed version as it was, which the task after each one shows.
TEST(AnsibleTest, ModuleIsIdempotentChecksAndDiffsAndReportsKuvsErrors) {
  // A missing ansible-playbook fails the test here instead of skipping it.
  ASSERT_TRUE(toolInstalled("ansible-playbook"));
  TempDir dir;
  makeDirs(dir / "pkgs");
  makeDirs(dir / "home");
  // Both versions carry the same path with different data, so the upgrade and the downgrade each
  // replace an installed file.
  writePackage(dir / "pkgs/hello-1.tar.gz", infoText("hello", "1.0"),
               {{.name = "files/hello", .data = "one\n"}});
  writePackage(dir / "pkgs/hello-2.tar.gz", infoText("hello", "2.0"),
               {{.name = "files/hello", .data = "two\n"}});
  // A readable archive that has a file but no pkg.info, for the task that expects exactly that
  // error.
  writeFile(dir / "pkgs/norecord.tar.gz", gzip(TarBuilder().file("files/x", "x").tar()));
  // Type '2' is a symbolic link in tar, here with an absolute target outside the root; the
  // playbook expects the install to fail.
  writePackage(dir / "pkgs/refused.tar.gz", infoText("bad", "1"),
               {{.name = "files/link", .type = '2', .linkName = "/etc/passwd"}});
  writeFile(dir / "site.yml", playbook);

  // Ansible keeps its temporary files and facts below HOME and the
  // directories named here: all inside the test's own directory.
  const std::string home = dir / "home";
  // The comma in "localhost," makes Ansible read it as a list of hosts, not as the name of an
  // inventory file. The `kuv` variable carries the test binary to each task's `executable`. The
  // working directory is what the playbook's relative names, such as pkgs/hello-1.tar.gz and
  // refused.msg, start from.
  auto r = runProgram(
      {"env", "HOME=" + home, "ANSIBLE_LOCAL_TEMP=" + home + "/tmp",
       "ANSIBLE_REMOTE_TEMP=" + home + "/tmp", "ANSIBLE_NOCOLOR=1",
       "ANSIBLE_LIBRARY=" + std::string(KUV_SOURCE_DIR) + "/contrib/ansible",
       "ANSIBLE_RETRY_FILES_ENABLED=0", "ANSIBLE_LOCALHOST_WARNING=0", "ansible-playbook", "-i",
       "localhost,", "-e", std::string("kuv=") + KUV_TEST_BINARY, "site.yml"},
      {.cwd = dir.path()});
  // A failed assert task ends the play with a nonzero status, so this one check covers all the
  // assertions in the playbook.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The two installs meant to fail set ignore_errors, so the recap counts them as ignored and the
  // failed count stays 0.
  EXPECT_NE(r.out.find(" failed=0 "), std::string::npos) << r.out;
  // The last change to hello was its removal, so neither its file nor its database entry may
  // remain; the refused package must not have left an entry either.
  EXPECT_FALSE(exists(dir / "kuv-root/hello"));
  EXPECT_FALSE(exists(dir / "kuv-root/var/lib/kuv/installed/hello"));
  EXPECT_FALSE(exists(dir / "kuv-root/var/lib/kuv/installed/bad"));

  // The module's message is kuv's, less the time stamp.
  TempDir other;
  // The same package is installed without Ansible, in a fresh directory, so nothing the playbook
  // did can affect the error text.
  auto direct = runKuv({"install", "-y", dir / "pkgs/refused.tar.gz"}, {.cwd = other.path()});
  ASSERT_EQ(direct.status, 1);
  std::string words = fatalMessage(direct.err);
  // The text saved by the playbook has no final newline while the direct one does, so it is added
  // before comparing.
  EXPECT_EQ(readFile(dir / "refused.msg") + "\n", words);
  // Equality alone would also hold for two equally wrong texts, so the expected opening is looked
  // for as well.
  EXPECT_NE(words.find("Could not install package\nError: "), std::string::npos) << words;
}

TEST(AnsibleTest, ExamplePlaybookIsValid) {
  ASSERT_TRUE(toolInstalled("ansible-playbook"));
  TempDir dir;
  const std::string source = KUV_SOURCE_DIR;
  // With --syntax-check Ansible parses the playbook and runs none of its tasks, so no test binary
  // is passed and no package is needed. The library path is still set, as the `kuv` module has to
  // be found for its tasks to parse.
  auto r = runProgram({"env", "HOME=" + dir.path(), "ANSIBLE_LOCAL_TEMP=" + dir / "tmp",
                       "ANSIBLE_LIBRARY=" + source + "/contrib/ansible",
                       "ANSIBLE_LOCALHOST_WARNING=0", "ansible-playbook", "-i", "localhost,",
                       "--syntax-check", source + "/contrib/ansible/example.yml"},
                      {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace kuvtest

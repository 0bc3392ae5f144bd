// A root other than "/" is the "/" of the system below it: a symbolic link
// inside it, absolute or climbing with "..", resolves inside it, so that
// no install, removal, query or cleanup reaches a path outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <tuple>

#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

// Declared ahead because Case's callbacks take the fixture by reference, while the fixture in turn
// takes Case as its test parameter.
class RootConfinementTest;

// Where the link stands, what is there before, what kuv is asked to do,
// and what must then hold inside the root.
struct Case {
  // Serves as failure text and, stripped to letters and digits, as part of the test's name, so two
  // cases must still differ once spaces are gone.
  const char* name;
  // Relative to the root, without a leading slash: linkTo counts its slashes to know how far to
  // climb.
  std::string linkRel;
  // Whether the link's target exists inside the root too.
  bool landingExists;
  // Called with the place the link lands on inside the root, after the
  // link is made.
  std::function<void(RootConfinementTest&, const std::string& landing)> setUp;
  // Builds the command line once the links are in place, and may write a package or run kuv itself
  // first. It is called after outside() has been listed, so whatever those runs do is held to the
  // same comparison.
  std::function<std::vector<std::string>(RootConfinementTest&)> args;
  int status;
  // Runs before outside() is listed again, so kuv runs made in here are covered too.
  std::function<void(RootConfinementTest&, const std::string& landing)> check;
};

// Each case with a link to an absolute path and with one climbing by "..".
class RootConfinementTest : public KuvRootTest,
                            public ::testing::WithParamInterface<std::tuple<Case, bool>> {
 public:
  // The directory outside the root that the links point to.
  std::string outside() const { return dir / "outside"; }
  bool absolute() const { return std::get<1>(GetParam()); }
  // Where a link to outside() lands when resolved inside the root.
  std::string landing() const { return absolute() ? root(outside().substr(1)) : root("outside"); }
  // A link at `linkRel` to outside(): its absolute path, or as many ".."
  // as lead from the link's directory to the test's directory.
  std::string linkTo(const std::string& linkRel) const {
    if (absolute()) return outside();
    // One ".." is needed even for a link directly in the root, since the root lies one level below
    // the test's directory. Each slash adds another: "lib" gives "../outside", "usr/lib" gives
    // "../../outside".
    std::string up = "../";
    for (char c : linkRel)
      if (c == '/') up += "../";
    return up + "outside";
  }
  void link(const std::string& rel) {
    auto slash = rel.find_last_of('/');
    // A link without a slash sits in the root itself, which may not exist yet when the case leaves
    // the landing place missing.
    makeDirs(slash == std::string::npos ? root() : root(rel.substr(0, slash)));
    ASSERT_EQ(::symlink(linkTo(rel).c_str(), root(rel).c_str()), 0) << rel;
  }
  // The archive is written beside the root and outside(), so it shows up in neither listing.
  std::string package(const std::string& name, const std::vector<Member>& members) {
    std::string file = dir / (name + ".tar.gz");
    writePackage(file, infoText(name, "1.0"), members);
    return file;
  }
  using KuvRootTest::dir;
  using KuvRootTest::entry;
  using KuvRootTest::kuv;
  using KuvRootTest::root;
};

// Found by googletest through the argument's namespace; a failure then shows the case's name
// rather than the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// lstat looks at the link itself, so a dangling link counts and a missing path is simply false.
bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<Case> cases() {
  return {
      {"a directory member below the link", "lib", true, nullptr,
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y",
                                         t.package("p", {{.name = "files/lib/sub/", .type = '5'}})};
       },
       0,
       [](RootConfinementTest&, const std::string& landing) {
         // Only the permission bits are compared, leaving set-id and sticky bits out.
         EXPECT_EQ(modeOf(landing + "/sub") & 0777, 0755u);
       }},
      {"a file member whose parent is the link", "lib", true, nullptr,
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y",
                                         t.package("p", {{.name = "files/lib/f", .data = "new"}})};
       },
       0,
       [](RootConfinementTest& t, const std::string& landing) {
         EXPECT_EQ(readFile(landing + "/f"), "new");
         // The list keeps the path as the package spelled it, not the place where the link led.
         EXPECT_EQ(readFile(t.entry("p") + "/files"), "lib/f\n");
       }},
      {"a file member below a deeper link", "usr/lib", true, nullptr,
       [](RootConfinementTest& t) {
         return std::vector<std::string>{
             "install", "-y", t.package("p", {{.name = "files/usr/lib/f", .data = "deep"}})};
       },
       0,
       [](RootConfinementTest&, const std::string& landing) {
         EXPECT_EQ(readFile(landing + "/f"), "deep");
       }},
      {"a file member at a link whose target is missing inside", "lib", false, nullptr,
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y",
                                         t.package("p", {{.name = "files/lib", .data = "flat"}})};
       },
       0,
       [](RootConfinementTest& t, const std::string&) {
         // To this process a link left at "lib" would lead to the real outside(), a directory.
         // Reading "flat" therefore shows that a plain file has taken the link's place.
         EXPECT_EQ(readFile(t.root("lib")), "flat");
       }},
      {"a file member at a link to a directory inside", "lib", true, nullptr,
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y",
                                         t.package("p", {{.name = "files/lib", .data = "flat"}})};
       },
       1,
       [](RootConfinementTest& t, const std::string&) {
         EXPECT_TRUE(isLink(t.root("lib"))) << "the link stays";
       }},
      {"a listed file below the link", "lib", true,
       [](RootConfinementTest& t, const std::string& landing) {
         // The same name stands on both sides of the link, so a removal that resolved it the
         // host's way would find a file to delete and change the listing of outside().
         writeFile(t.outside() + "/f", "theirs");
         writeFile(landing + "/f", "ours");
         makeEntry(t.root(), "p", infoText("p", "1.0"), "lib/f\n");
       },
       [](RootConfinementTest&) {
         return std::vector<std::string>{"remove", "-y", "p"};
       },
       0,
       [](RootConfinementTest&, const std::string& landing) {
         EXPECT_FALSE(exists(landing + "/f"));
       }},
      {"a listed directory below the link", "lib", true,
       [](RootConfinementTest& t, const std::string& landing) {
         // An empty directory on both sides: the outside one could be removed just as easily if
         // the link led there.
         makeDirs(t.outside() + "/sub");
         makeDirs(landing + "/sub");
         makeEntry(t.root(), "p", infoText("p", "1.0"), "lib/sub/\n");
       },
       [](RootConfinementTest&) {
         return std::vector<std::string>{"remove", "-y", "p"};
       },
       0,
       [](RootConfinementTest&, const std::string& landing) {
         EXPECT_FALSE(exists(landing + "/sub"));
       }},
      {"the database directory", "var/lib/kuv/installed", true,
       [](RootConfinementTest& t, const std::string&) {
         // makeEntry writes below a root's database path, so the entry is built in a scratch root
         // and then moved to where the link points. Followed out of the root, the link would offer
         // a complete, valid package.
         makeEntry(t.dir / "elsewhere", "theirs", infoText("theirs", "1.0"), "");
         ASSERT_EQ(::rename((t.dir / "elsewhere/var/lib/kuv/installed/theirs").c_str(),
                            (t.outside() + "/theirs").c_str()),
                   0);
       },
       [](RootConfinementTest& t) {
         // These queries must come before the install, while the landing place is still empty; the
         // entry outside must be invisible to both.
         EXPECT_EQ(t.kuv({"info", "theirs"}).out, out::notFound("theirs"));
         EXPECT_EQ(t.kuv({"remove", "-y", "theirs"}).out, out::notFound("theirs"));
         return std::vector<std::string>{"install", "-y", t.package("p", {})};
       },
       0,
       [](RootConfinementTest& t, const std::string& landing) {
         EXPECT_EQ(readFile(landing + "/p/info"), infoText("p", "1.0"));
         // Exactly one package is listed: "theirs" would appear here if the listing read the
         // directory outside.
         EXPECT_EQ(t.kuv({"list"}).out, out::listed("p", "1.0") + out::sep);
         EXPECT_EQ(t.kuv({"remove", "-y", "p"}).status, 0);
         EXPECT_FALSE(exists(landing + "/p"));
       }},
      {"the pending directory", "var/lib/kuv/pending", true,
       [](RootConfinementTest& t, const std::string&) {
         // What a dead run would have left: a record naming a staged entry.
         writeFile(t.outside() + "/999", std::string("evar/lib/kuv/pending/999.entry\0", 31));
         // The staged entry that the record names really exists, so a cleanup that took the record
         // from outside() would have something to delete there.
         makeDirs(t.outside() + "/999.entry");
         writeFile(t.outside() + "/999.entry/info", "kept");
       },
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y",
                                         t.package("p", {{.name = "files/f", .data = "x"}})};
       },
       0,
       [](RootConfinementTest& t, const std::string& landing) {
         EXPECT_EQ(readFile(t.root("f")), "x");
         // The install leaves nothing behind in the directory that the link gives it inside the
         // root.
         EXPECT_EQ(listTree(landing), std::vector<std::string>{});
       }},
      {"a dead run's files below the link", "lib", true,
       [](RootConfinementTest& t, const std::string& landing) {
         const std::string temp = ".kuv-999-0.new\n";
         // Both places get the same leftovers, so a cleanup going to the wrong one shows as a
         // missing name outside.
         for (const std::string& d : {t.outside(), landing}) {
           writeFile(d + "/" + temp, "staged");
           makeDirs(d + "/made");
         }
         // Here only "lib" is a link; the record itself lies in the root's own pending directory,
         // where the next run finds it.
         makeDirs(t.root("var/lib/kuv/pending"));
         writeFile(t.root("var/lib/kuv/pending/999"), std::string("Flib\0dlib/made\0", 16));
       },
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y", t.package("p", {})};
       },
       0,
       [](RootConfinementTest& t, const std::string& landing) {
         // The temporary goes; a directory that a record names by its own
         // name stays, for nothing proves that kuv made it.
         EXPECT_EQ(listTree(landing), std::vector<std::string>{"made/"});
         EXPECT_FALSE(exists(t.root("var/lib/kuv/pending/999")));
       }},
      {"the state directory", "var/lib/kuv", true, nullptr,
       [](RootConfinementTest& t) {
         return std::vector<std::string>{"install", "-y", t.package("p", {})};
       },
       0,
       [](RootConfinementTest&, const std::string& landing) {
         // With the whole state directory behind the link, the lock and the database must both be
         // created at the landing place.
         EXPECT_TRUE(exists(landing + "/lock"));
         EXPECT_EQ(readFile(landing + "/installed/p/info"), infoText("p", "1.0"));
       }},
  };
}

// The order matters: the link is made before setUp, and outside() is listed after setUp, so that
// what a case plants there counts as already present. From then on each kuv run, whether in args,
// in the test or in check, has to leave that listing as it was.
TEST_P(RootConfinementTest, NothingOutsideTheRootChanges) {
  const Case& c = std::get<0>(GetParam());
  makeDirs(outside());
  writeFile(outside() + "/marker", "outside");
  // Left out for the case that needs a link dangling inside the root, though its target exists
  // outside.
  if (c.landingExists) makeDirs(landing());
  link(c.linkRel);
  if (c.setUp) c.setUp(*this, landing());
  const auto before = listTree(outside());
  auto r = kuv(c.args(*this));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  c.check(*this, landing());
  EXPECT_EQ(listTree(outside()), before);
  // The listing holds names only, so the marker's content is read to notice a file overwritten in
  // place.
  EXPECT_EQ(readFile(outside() + "/marker"), "outside");
}

// Combine pairs each case with both values of absolute(), so a new case gets its absolute and its
// climbing link without further code.
INSTANTIATE_TEST_SUITE_P(Links, RootConfinementTest,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& param) {
                           // googletest accepts only letters, digits and underscores here and
                           // wants each name unique. "the state directory" becomes
                           // "thestatedirectoryAbsolute" and "thestatedirectoryClimbing".
                           std::string name;
                           for (const char* p = std::get<0>(param.param).name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name + (std::get<1>(param.param) ? "Absolute" : "Climbing");
                         });

}  // namespace
}  // namespace kuvtest

// The core's folders are its layers: a module includes only modules of its
// own layer or of those below it, the core never includes the front end,
// and no two modules include each other, however long the way round.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kuvtest {
namespace {

namespace fs = std::filesystem;

// Bottom first.
const std::vector<std::string> layers = {"base", "sys", "format", "txn"};

int rankOf(const std::string& layer) {
  for (size_t i = 0; i < layers.size(); ++i)
    if (layers[i] == layer) return static_cast<int>(i);
  return -1;
}

struct Source {
  std::string path;                   // below src/
  std::string module;                 // path without its ending and "_test"
  std::vector<std::string> includes;  // "core/sys/sys_fd.h", "cli/output.h"
};

std::string moduleOf(std::string path) {
  path = path.substr(0, path.rfind('.'));
  if (path.ends_with("_test")) path.resize(path.size() - 5);
  return path;
}

std::vector<Source> sources() {
  const fs::path src = fs::path(KUV_SOURCE_DIR) / "src";
  const std::regex include("^#include \"([a-z_0-9/]+\\.h)\"");
  std::vector<Source> found;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    Source s;
    s.path = fs::relative(e.path(), src).string();
    s.module = moduleOf(s.path);
    std::ifstream in(e.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, include)) s.includes.push_back(m[1]);
    found.push_back(std::move(s));
  }
  return found;
}

// "core/LAYER/..." gives LAYER; anything else, nothing.
std::string layerOf(const std::string& path) {
  if (!path.starts_with("core/")) return "";
  const size_t slash = path.find('/', 5);
  return slash == std::string::npos ? "" : path.substr(5, slash - 5);
}

TEST(LayersTest, EveryCoreFileLiesInALayer) {
  for (const auto& s : sources()) {
    if (!s.path.starts_with("core/")) continue;
    EXPECT_GE(rankOf(layerOf(s.path)), 0) << s.path;
  }
}

TEST(LayersTest, NoIncludeClimbs) {
  for (const auto& s : sources()) {
    if (!s.path.starts_with("core/") || s.path.ends_with("_test.cc")) continue;
    const int own = rankOf(layerOf(s.path));
    for (const auto& inc : s.includes) {
      EXPECT_FALSE(inc.starts_with("cli/")) << s.path << " includes the front end's " << inc;
      if (inc.starts_with("core/")) {
        EXPECT_LE(rankOf(layerOf(inc)), own) << s.path << " includes " << inc;
      }
    }
  }
}

TEST(LayersTest, NoModulesIncludeEachOther) {
  std::map<std::string, std::set<std::string>> uses;
  for (const auto& s : sources()) {
    if (s.path.ends_with("_test.cc")) continue;
    for (const auto& inc : s.includes) {
      const std::string to = moduleOf(inc);
      if (to != s.module) uses[s.module].insert(to);
    }
  }
  // Depth first; a module met again while it is on the way is a cycle.
  std::map<std::string, int> state;  // 1 on the way, 2 done
  std::vector<std::string> way;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    way.push_back(m);
    for (const auto& next : uses[m]) {
      if (state[next] == 1) {
        std::ostringstream cycle;
        for (auto at = std::find(way.begin(), way.end(), next); at != way.end(); ++at)
          cycle << *at << " -> ";
        ADD_FAILURE() << "include cycle: " << cycle.str() << next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    way.pop_back();
    state[m] = 2;
  };
  for (const auto& [m, _] : uses)
    if (state[m] == 0) visit(m);
}

}  // namespace
}  // namespace kuvtest

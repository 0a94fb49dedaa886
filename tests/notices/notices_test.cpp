// The third-party notices: served as they are carried, and naming every library the program is linked with, as
// the build's own link line of the zorvane executable lists them.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "notices/third_party_notices.hpp"
#include "support/file_text.hpp"
#include "support/gateway_fixture.hpp"

namespace zv::testing {
namespace {

// The libraries on the zorvane executable's link line in the build tree (Ninja's build file, or the Makefile
// generators' link.txt), as "lib<name>", leaving out the project's own libraries inside the build tree.
std::set<std::string> linked_third_party_libraries(const std::filesystem::path& build_dir) {
  std::string line;
  if (std::filesystem::exists(build_dir / "build.ninja")) {
    std::istringstream ninja(read_file(build_dir / "build.ninja"));
    bool in_zorvane = false;
    for (std::string l; std::getline(ninja, l);) {
      if (l.rfind("build zorvane:", 0) == 0) in_zorvane = true;
      if (in_zorvane && l.find("LINK_LIBRARIES = ") != std::string::npos) {
        line = l;
        break;
      }
    }
  } else {
    line = read_file(build_dir / "CMakeFiles" / "zorvane.dir" / "link.txt");
  }
  EXPECT_FALSE(line.empty()) << "no link line of the zorvane executable in " << build_dir;
  std::set<std::string> libraries;
  const std::regex library(R"(^(?:-l(\S+)|(/\S*/lib([^/\s]+?)\.(?:so|a)(?:\.[0-9.]+)?))$)");
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    std::smatch m;
    if (!std::regex_match(word, m, library)) continue;
    if (m[1].matched) {
      libraries.insert("lib" + m[1].str());
    } else if (m[2].str().rfind(build_dir.string(), 0) != 0) {
      libraries.insert("lib" + m[3].str());
    }
  }
  return libraries;
}

// Every "lib…" named on the notices' "Linked libraries:" lines.
std::set<std::string> libraries_named_in_notices(std::string_view text) {
  std::set<std::string> named;
  std::istringstream lines{std::string(text)};
  const std::regex name(R"(lib[A-Za-z0-9_+-]+(?:\.[0-9]+)*)");
  for (std::string l; std::getline(lines, l);) {
    if (l.find("Linked libraries:") == std::string::npos) continue;
    for (std::sregex_iterator it(l.begin(), l.end(), name), end; it != end; ++it) named.insert(it->str());
  }
  return named;
}

TEST(ThirdPartyNoticesTest, NameEveryLibraryTheProgramIsLinkedWith) {
  const auto linked = linked_third_party_libraries(ZV_BUILD_DIR);
  ASSERT_FALSE(linked.empty());
  EXPECT_TRUE(linked.count("libcurl")) << "the link line was read";
  const auto named = libraries_named_in_notices(notices::third_party_notices_text());
  for (const auto& library : linked) EXPECT_TRUE(named.count(library)) << library << " has no notice";
  // The notices carry the full licence texts they refer to.
  for (const char* licence :
       {"Boost Software License - Version 1.0", "TERMS AND CONDITIONS FOR USE, REPRODUCTION",
        "COPYRIGHT AND PERMISSION NOTICE", "Permission to use, copy, modify, and/or distribute"}) {
    EXPECT_NE(notices::third_party_notices_text().find(licence), std::string_view::npos) << licence;
  }
}

class NoticesRouteTest : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back(notices::third_party_notices_routes());
    GatewayFixture::SetUp();
  }
};

TEST_F(NoticesRouteTest, ServedWithoutAKeyAsPlainTextTheSameEveryTime) {
  Reply first = send("GET", "/third-party-licenses.txt");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.body, read_file(ZV_NOTICES_FILE));
  EXPECT_EQ(send("GET", "/third-party-licenses.txt").body, first.body);
}

}  // namespace
}  // namespace zv::testing

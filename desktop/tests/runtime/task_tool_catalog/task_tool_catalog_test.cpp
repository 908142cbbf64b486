/*
 * Checks the validation of a task tool catalog against a small runtime tree on disk. The fixture
 * builds the files and a catalog that passes; a test then changes the catalog or the tree, writes
 * the catalog out as text and runs the validator on it. Most refusals come from a table in which
 * each entry breaks the good catalog in one way, while limits, links and file size have tests of
 * their own. The last test covers the path resolver directly.
 */
#include "runtime/task_tool_catalog/task_tool_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::runtime::task_tool_catalog {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The single code expected for each case in the table of broken rules, whichever rule it breaks.
constexpr std::string_view kInvalid = "RUNTIME_TASK_TOOL_CATALOG_INVALID";

// A runtime version with the files a small catalog names, and that catalog.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved, so that the only links below this path are those a test adds itself.
    root = fs::canonical(dir.path());
    for (const char* file :
         {"source-control/bin/git", "artifact-python/bin/python3",
          "artifact-python/bootstrap/sitecustomize.py", "native-artifact-media/share/fonts.conf"}) {
      // The content does not matter to these tests, only that a regular file is there at the path
      // the catalog names.
      fs::create_directories((root / file).parent_path());
      test_support::write_file(root / file, "x");
    }
    // Starts with an empty component list, filled in below. The tools are objects inside a braced
    // list, which makes that list a JSON array.
    catalog = {
        {"kind", "caldermoss_task_tool_catalog"},
        {"schemaVersion", 1},
        {"target", "linux-x64"},
        {"components", ordered_json::array()},
        {"pythonBootstrap", "artifact-python/bootstrap"},
        {"fontCatalog", "native-artifact-media/share/fonts.conf"},
        {"tools",
         {tool("git", "source-control", {"git"}, "source-control/bin/git"),
          tool("python", "artifact-python", {"python", "python3"}, "artifact-python/bin/python3")}},
    };
    // Exactly these eight ids make a valid list: one fewer, one more, a repeat or a misspelling is
    // refused.
    for (const char* id :
         {"slides-node", "motion-node", "research-node", "data-science", "artifact-python",
          "source-control", "native-artifact-media", "artifact-renderer-chromium"}) {
      catalog["components"].push_back({{"id", id}, {"requiresComponents", ordered_json::array()}});
    }
    // Gives slides-node one real requirement, so that a case below can misspell it and the
    // reversed list still has a reference to resolve.
    catalog["components"][0]["requiresComponents"].push_back("source-control");
  }

  // Fills the members these tests leave alone with valid values, so a case needs to change only
  // the one it is about.
  static ordered_json tool(const std::string& id, const std::string& component,
                           std::vector<std::string> aliases, const std::string& executable) {
    return {{"id", id},
            {"componentId", component},
            {"aliases", aliases},
            {"executable", executable},
            {"argumentPrefix", ordered_json::array()},
            {"isolation", "standard"},
            {"version", "2.39"}};
  }

  // Writes the text as a file inside the runtime tree and validates it there. The platform and
  // architecture passed in must together match the catalog's target, linux-x64.
  std::expected<void, RuntimeSetupError> check(const std::string& text) {
    test_support::write_file(root / "catalog.json", text);
    return validate_task_tool_catalog(root, root / "catalog.json", "linux", "x64");
  }

  test_support::TempDir dir;
  fs::path root;
  ordered_json catalog;
};

TEST_F(Catalog, AWellFormedCatalogPassesWithTrailingLineFeeds) {
  EXPECT_TRUE(check(catalog.dump(2) + "\n\n"));
  // slides-node now comes after the source-control it requires instead of before it, and both
  // orders pass.
  std::reverse(catalog["components"].begin(), catalog["components"].end());
  EXPECT_TRUE(check(catalog.dump())) << "components in any order";
}

TEST_F(Catalog, EachBrokenRuleIsTheCatalogCode) {
  // Each entry changes a copy of the fixture's catalog in place. Most changes are near misses,
  // such as one letter too many or one item over a limit, so that a loose comparison would let
  // them through.
  const std::vector<std::pair<std::string, std::function<void(ordered_json&)>>> cases = {
      {"seven components", [](auto& c) { c["components"].erase(c["components"].begin()); }},
      {"nine components", [](auto& c) { c["components"].push_back(c["components"][0]); }},
      {"an id twice", [](auto& c) { c["components"][1]["id"] = "slides-node"; }},
      {"an unknown component", [](auto& c) { c["components"][1]["id"] = "slides-nodes"; }},
      {"a required id not listed",
       [](auto& c) { c["components"][0]["requiresComponents"][0] = "source-contrl"; }},
      {"git in another component",
       [](auto& c) { c["tools"][0]["componentId"] = "native-artifact-media"; }},
      {"aliases swapped",
       [](auto& c) {
         // The same two names the fixture lists, in the other order. Aliases must keep their
         // order, unlike components.
         c["tools"][1]["aliases"] = ordered_json{"python3", "python"};
       }},
      {"an alias missing", [](auto& c) { c["tools"][1]["aliases"] = ordered_json{"python"}; }},
      {"a tool twice", [](auto& c) { c["tools"].push_back(c["tools"][0]); }},
      {"an unknown tool id", [](auto& c) { c["tools"][0]["id"] = "ffmpeg2"; }},
      {"an upper-case id", [](auto& c) { c["tools"][0]["id"] = "GIT"; }},
      {"a parent component",
       [](auto& c) { c["tools"][0]["executable"] = "source-control/../source-control/bin/git"; }},
      {"not under its component",
       [](auto& c) { c["tools"][0]["executable"] = "./source-control/bin/git"; }},
      {"a missing executable",
       [](auto& c) { c["tools"][0]["executable"] = "source-control/bin/gitx"; }},
      {"five leading arguments",
       [](auto& c) {
         // One more than the four arguments that pass in the test below.
         c["tools"][0]["argumentPrefix"] = ordered_json{"a", "b", "c", "d", "e"};
       }},
      {"a 129-byte argument",
       [](auto& c) { c["tools"][0]["argumentPrefix"] = ordered_json{std::string(129, 'a')}; }},
      {"a blank version", [](auto& c) { c["tools"][0]["version"] = "   "; }},
      {"an unknown isolation", [](auto& c) { c["tools"][0]["isolation"] = "none"; }},
      {"no tools", [](auto& c) { c["tools"] = ordered_json::array(); }},
      {"an extra member", [](auto& c) { c["comment"] = "x"; }},
      {"a missing member", [](auto& c) { c.erase("fontCatalog"); }},
      {"schema version 2", [](auto& c) { c["schemaVersion"] = 2; }},
      {"another kind", [](auto& c) { c["kind"] = "task_tool_catalog"; }},
      {"another target", [](auto& c) { c["target"] = "macos-arm64"; }},
      {"a bootstrap without sitecustomize",
       [](auto& c) { c["pythonBootstrap"] = "artifact-python/bin"; }},
      {"a font catalog that is a directory",
       [](auto& c) { c["fontCatalog"] = "native-artifact-media/share"; }},
      {"an absolute font catalog", [](auto& c) { c["fontCatalog"] = "/etc/hostname"; }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh copy for each case, so that no change carries over and the refusal has one cause.
    ordered_json broken = catalog;
    change(broken);
    auto checked = check(broken.dump());
    // Stops here if the catalog passed, because reading the error of a result that holds none is
    // undefined.
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().code(), kInvalid) << name;
  }
  // These faults lie in the text and not in a value, so they are written out as text. Line feeds
  // after the catalog pass, any such letter does not.
  EXPECT_FALSE(check(catalog.dump() + "x")) << "trailing text";
  EXPECT_FALSE(check(R"({"kind":"a","kind":"b"})")) << "a repeated member";
}

TEST_F(Catalog, FourArgumentsOf128BytesPass) {
  // The parentheses matter: this constructor makes an array of four equal strings, while braces
  // would make an array of the number 4 and one string. Both limits are met exactly, since five
  // arguments or 129 bytes are refused.
  catalog["tools"][0]["argumentPrefix"] = ordered_json(4, std::string(128, 'a'));
  EXPECT_TRUE(check(catalog.dump()));
}

TEST_F(Catalog, LinksAreFollowedOnlyWhereTheyStayInside) {
  // The executable itself a link: refused.
  fs::create_symlink("git", root / "source-control/bin/git-link");
  // The link leads to the valid git file beside it, so it is refused for being a link and not for
  // where it leads.
  catalog["tools"][0]["executable"] = "source-control/bin/git-link";
  EXPECT_FALSE(check(catalog.dump()));
  // Through a linked directory that stays inside: passes.
  fs::create_symlink("bin", root / "source-control/tools");
  // tools is a link to bin, so the path ends at source-control/bin/git, a regular file within the
  // component.
  catalog["tools"][0]["executable"] = "source-control/tools/git";
  EXPECT_TRUE(check(catalog.dump()));
  // Through a linked directory that leads outside: refused.
  test_support::TempDir outside;
  // The target outside is a real directory with a real file, so nothing but its place can cause
  // the refusal.
  fs::create_directories(outside.path() / "bin");
  test_support::write_file(outside.path() / "bin" / "git", "x");
  fs::create_symlink(outside.path() / "bin", root / "source-control/away");
  catalog["tools"][0]["executable"] = "source-control/away/git";
  EXPECT_FALSE(check(catalog.dump()));
  // A linked sitecustomize.py: refused.
  fs::remove(root / "artifact-python/bootstrap/sitecustomize.py");
  // The target is a regular file inside the same component, so again only the link itself is at
  // fault.
  fs::create_symlink("../bin/python3", root / "artifact-python/bootstrap/sitecustomize.py");
  // Puts the good executable back. Otherwise the path left from the step before would fail the
  // check and hide what the bootstrap does.
  catalog["tools"][0]["executable"] = "source-control/bin/git";
  EXPECT_FALSE(check(catalog.dump()));
}

TEST_F(Catalog, AnOversizedFileIsRefusedUnread) {
  std::string text = catalog.dump();
  // The padding alone is as long as the limit, so the file is over it by the length of the
  // catalog. Spaces are harmless to JSON, which leaves the size as the fault.
  text.append(kMaxCatalogBytes, ' ');
  EXPECT_FALSE(check(text));
}

TEST(ResolvedEntry, TheEmptyPathIsTheBaseOnlyAsADirectory) {
  test_support::TempDir dir;
  const auto base = fs::canonical(dir.path());
  // The flag says that a directory is wanted. An empty path then stands for the base itself, just
  // as a single dot does.
  EXPECT_EQ(resolved_entry(base, "", true).value(), base);
  // Asked for as a file, the same empty path has no result.
  EXPECT_FALSE(resolved_entry(base, "", false));
  EXPECT_EQ(resolved_entry(base, ".", true).value(), base);
}

}  // namespace
}  // namespace caldermoss::runtime::task_tool_catalog

/*
 * Checks how invoke keys are allowed or refused, along with the glob matcher, the framework's
 * permission manifests and the version and URL parsers. Grants reach an AccessControl in two
 * forms, a ResolvedAccess map or a ConstantAccess table of key lists, and one test puts the same
 * questions to both and expects the same answers. A decision is made from the key, the window
 * label, the webview label and the origin of the content. Creation comes first and can fail: a
 * malformed pattern that some key reaches is reported there, not at the first check.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace caldermoss::platform {
namespace {

// One row: the inputs of a check and the decision it must give. The name only labels a failure.
struct Case {
  const char* name;
  std::string key;
  std::string window;
  std::string webview;
  Origin origin;
  bool allowed;
};

// Matching is exact on key and window label: get_projects, Get_project and get-project are refused
// beside the granted get_project, and main2 beside main. Refusal is the default, so the empty name
// and the framework keys without a grant need no deny entry.
TEST(PlatformAccessControl, DecisionTable) {
  auto ctx = testing::make_context({"get_project", "list_projects"});
  const auto& ac = *ctx.access;
  const Case cases[] = {
      {"granted own command", "get_project", "main", "main", Origin::app(), true},
      {"framework op granted", std::string(kEventListenKey), "main", "main", Origin::app(), true},
      {"other window", "get_project", "preview-1", "preview-1", Origin::app(), false},
      {"label prefix is not a match", "get_project", "main2", "main2", Origin::app(), false},
      {"framework op from other window", std::string(kAppVersionKey), "html-preview", "x",
       Origin::app(), false},
      {"remote content in main", "get_project", "main", "main",
       Origin::remote("https://evil.example/"), false},
      {"unknown name", "get_projects", "main", "main", Origin::app(), false},
      {"case differs", "Get_project", "main", "main", Origin::app(), false},
      {"kebab case", "get-project", "main", "main", Origin::app(), false},
      {"empty name", "", "main", "main", Origin::app(), false},
      {"ungranted framework op", "plugin:event|emit", "main", "main", Origin::app(), false},
      {"ungranted plugin op", "plugin:opener|open_url", "main", "main", Origin::app(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ac.check(c.key, c.window, c.webview, c.origin), c.allowed) << c.name;
  }
}

// A save from main matches only the allow pattern *. From preview-3 it matches both * and
// preview-*, and the deny decides.
TEST(PlatformAccessControl, DenyWinsAndUncontrolledOwnCommands) {
  ResolvedAccess access;
  access.own_commands_controlled = false;
  access.allowed["save"] = {Grant::local_window("*")};
  access.denied["save"] = {Grant::local_window("preview-*")};
  Grant remote;
  remote.context = ExecutionContext::remote;
  remote.remote_urls = {"https://docs.example/*"};
  remote.windows = {"main"};
  // An entry puts its key under control even while own commands are not controlled: read from app
  // content is refused below, though a key without an entry passes.
  access.allowed["read"] = {remote};
  auto ac = *AccessControl::create({}, std::move(access));

  EXPECT_TRUE(ac.check("save", "main", "main", Origin::app()));
  EXPECT_FALSE(ac.check("save", "preview-3", "preview-3", Origin::app()));
  // Without control, own commands with no entry pass; framework operations never do.
  EXPECT_TRUE(ac.check("anything", "main", "main", Origin::app()));
  EXPECT_FALSE(ac.check("plugin:window|show", "main", "main", Origin::app()));
  // A remote grant matches only remote content under its URL patterns.
  EXPECT_TRUE(ac.check("read", "main", "main", Origin::remote("https://docs.example/a")));
  EXPECT_FALSE(ac.check("read", "main", "main", Origin::remote("https://other.example/a")));
  EXPECT_FALSE(ac.check("read", "main", "main", Origin::app()));
}

// The bracket in main[ opens a character class that never ends. The message quotes the pattern, so
// whoever wrote the grant can find it.
TEST(PlatformAccessControl, BadPatternFailsCreation) {
  ResolvedAccess access;
  access.allowed["x"] = {Grant::local_window("main[")};
  auto ac = AccessControl::create({}, std::move(access));
  ASSERT_FALSE(ac);
  EXPECT_NE(ac.error().message.find("main["), std::string::npos);
}

// The key save stands in both lists on purpose, to show which table's grants count when two name
// the same key.
constexpr std::array<std::string_view, 3> kSaveAndRead = {"read", "save", "zap"};
constexpr std::array<std::string_view, 2> kAlsoSave = {"plugin:event|listen", "save"};

// Atomic because four threads ask for the manifests at once below, and whichever comes first does
// the building.
std::atomic<int> manifest_builds{0};
ManifestCollection counted_manifests() {
  ++manifest_builds;
  ManifestCollection m;
  m.emplace("core", PermissionManifest{});
  return m;
}

// Compares the two forms over 11 keys, 2 windows and 3 origins, 66 cases in all.
TEST(PlatformConstantAccess, DecidesLikeTheGeneralFormAndBuildsManifestsOnce) {
  Grant remote;
  remote.context = ExecutionContext::remote;
  remote.remote_urls = {"https://docs.example/*"};
  remote.windows = {"main"};
  ConstantAccess access;
  access.own_commands_controlled = false;
  access.allowed = {{kSaveAndRead, {Grant::local_window("main"), remote}},
                    {kAlsoSave, {Grant::local_window("*")}}};
  access.manifests = &counted_manifests;
  auto general = *AccessControl::create({}, access.resolved());
  // Counting starts after the general form is made, so the count further down speaks of the
  // constant form alone.
  manifest_builds = 0;
  auto constant = *AccessControl::create(access);

  // Near misses of granted keys: sav and saves are one letter off, Save differs in case, and
  // plugin:event is a mere prefix. A lookup that matched loosely in one form would show here.
  const std::string keys[] = {"read",       "save", "zap",         "plugin:event|listen",
                              "anything",   "",     "sav",         "saves",
                              "plugin:x|y", "Save", "plugin:event"};
  const Origin origins[] = {Origin::app(), Origin::remote("https://docs.example/a"),
                            Origin::remote("https://other.example/")};
  for (const auto& key : keys) {
    for (std::string_view window : {"main", "preview-1"}) {
      for (const auto& origin : origins) {
        SCOPED_TRACE(key + " " + std::string(window) + " " + origin.url);
        EXPECT_EQ(constant.check(key, window, window, origin),
                  general.check(key, window, window, origin));
        // A check gives only yes or no, while resolve also gives the grants that matched, so their
        // number and order are compared too. The presence of both results is asserted equal first,
        // because b is dereferenced on the strength of a.
        const auto a = constant.resolve(key, window, window, origin);
        const auto b = general.resolve(key, window, window, origin);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          ASSERT_EQ(a->size(), b->size());
          for (std::size_t i = 0; i < a->size(); ++i)
            EXPECT_EQ((*a)[i].windows, (*b)[i].windows);
        }
      }
    }
  }
  // The first table's grants win for "save": a preview window is refused.
  EXPECT_FALSE(constant.check("save", "preview-1", "preview-1", Origin::app()));
  EXPECT_TRUE(constant.check("plugin:event|listen", "preview-1", "preview-1", Origin::app()));

  const auto& resolved = constant.resolved();
  EXPECT_FALSE(resolved.own_commands_controlled);
  // The two lists hold five keys but make four entries, as save is in both. It keeps the two
  // grants of the first table and does not gain the third from the second.
  ASSERT_EQ(resolved.allowed.size(), 4u);
  EXPECT_EQ(resolved.allowed.at("save").size(), 2u);
  EXPECT_EQ(resolved.allowed.at("plugin:event|listen").front().windows,
            std::vector<std::string>{"*"});

  // Creation, the checks and resolved() have all run by now without building the manifests; the
  // first call of manifests() does that.
  EXPECT_EQ(manifest_builds, 0);
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] { EXPECT_EQ(constant.manifests().size(), 1u); });
  // A jthread joins when destroyed, so the count is read only after all four readers are done.
  readers.clear();
  EXPECT_EQ(constant.manifests().size(), 1u);
  EXPECT_EQ(manifest_builds, 1);
}

TEST(PlatformConstantAccess, BadPatternIsReportedAsTheGeneralFormReportsIt) {
  // A grant that no key reaches does not count.
  ConstantAccess bad;
  // Both patterns are malformed, but the second table has an empty key list.
  bad.allowed = {{kAlsoSave, {Grant::local_window("main[")}}, {{}, {Grant::local_window("[")}}};
  auto ac = AccessControl::create(bad);
  ASSERT_FALSE(ac);
  EXPECT_EQ(ac.error().message, AccessControl::create({}, bad.resolved()).error().message);
  EXPECT_EQ(ac.error().message,
            "invalid pattern \"main[\" in the access entry of plugin:event|listen");
  // Only the table without keys is left, and creation succeeds although its pattern is still
  // malformed.
  bad.allowed.erase(bad.allowed.begin());
  EXPECT_TRUE(AccessControl::create(std::move(bad)).has_value());
}

// The whole text has to match: a*b*c takes aXXbYYc but not aXXbYY, which ends without a c. A star
// may stand for nothing, a question mark takes exactly one character, and a backslash makes the
// next character literal.
TEST(PlatformGlob, Matches) {
  struct G {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "Main", false},
      {"preview-*", "preview-", true},
      {"preview-*", "preview-12", true},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // A class without its closing bracket and a backslash with nothing after it are invalid
  // patterns, not ones that match nothing.
  EXPECT_FALSE(glob_valid("[abc"));
  EXPECT_FALSE(glob_valid("abc\\"));
}

TEST(PlatformFrameworkManifests, KeysAndOperations) {
  auto manifests = framework_manifests();
  std::vector<std::string> keys;
  for (auto& [k, m] : manifests)
    keys.push_back(k);
  // Compared as a whole and in the collection's own order, which is not alphabetical (crash-report
  // follows opener), so a module added, dropped or moved fails here.
  const std::vector<std::string> expected = {
      "core",           "core:app",     "core:event",   "core:image",  "core:menu", "core:path",
      "core:resources", "core:tray",    "core:webview", "core:window", "dialog",    "notification",
      "opener",         "crash-report", "shell",        "updater"};
  EXPECT_EQ(keys, expected);
  // Each granted operation is backed by an allow permission of its module.
  auto find = [&](std::string_view key) -> const PermissionManifest& {
    for (auto& [k, m] : manifests) {
      if (k == key)
        return m;
    }
    // The lambda returns a reference, so a missing key has to throw; that ends the test with this
    // message.
    throw std::runtime_error("missing manifest");
  };
  EXPECT_EQ(find("core:app").permissions.at("allow-version").commands_allow,
            std::vector<std::string>{"version"});
  EXPECT_EQ(find("core:path").permissions.at("allow-resolve-directory").commands_allow,
            std::vector<std::string>{"resolve_directory"});
  EXPECT_EQ(find("core:window").permissions.at("deny-title").commands_deny,
            std::vector<std::string>{"title"});
  EXPECT_EQ(operation_key("event", "listen"), kEventListenKey);
}

// The refused rows show the strict grammar: exactly three numbers without leading zeros, no empty
// identifier after a hyphen, a plus or between dots, and no numeric pre-release part such as 01.
TEST(PlatformSemVer, ParseTable) {
  struct S {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.9.0", true},      {"1.2.3-rc.1+build.5", true}, {"01.2.3", false}, {"1.2", false},
      {"1.2.3-", false},    {"1.2.3-01", false},          {"v1.2.3", false}, {"1.2.3+", false},
      {"1.2.3-a..b", false}};
  for (auto& c : cases)
    EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  auto v = parse_semver("0.9.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 9u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b")->to_string(), "1.2.3-rc.1+b");
  EXPECT_TRUE(is_http_url("http://localhost:5173/"));
  EXPECT_FALSE(is_http_url("localhost:5173"));
  // There is a port here but no host, and a host is required.
  EXPECT_FALSE(is_http_url("http://:80/"));
}

}  // namespace
}  // namespace caldermoss::platform

/*
 * Checks the generated context as a whole: access list, configuration, package data, icon,
 * embedded front end and diagnostics manifest. One context is made for the suite and reached
 * through a static pointer, with acl and serve as shortcuts into it. What is expected comes from
 * literals, from the files under the source tree's frontend directory, or from a second access
 * list built in the test. Script digests are computed again from the embedded bytes and compared
 * with both the manifest and the policy hashes.
 */
#include "generated_context/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.hpp"
#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "generated_context/asset_table.hpp"
#include "generated_context/command_list.hpp"

namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Asset keys start with '/', which is dropped because joining an absolute path would discard the
// directory before it. A missing file reads as empty, so callers must rule that out where it
// matters.
std::string source_file(std::string_view key) {
  std::ifstream in(std::filesystem::path(CALDERMOSS_SOURCE_DIR) / "frontend" / key.substr(1),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// value() throws if hashing fails, which ends the test instead of comparing a bogus digest.
caldermoss::digest::Sha256Digest sha256(std::string_view data) {
  return caldermoss::digest::sha256(data).value();
}

std::string hex(std::span<const unsigned char> bytes) {
  return caldermoss::digest::hex(bytes);
}

// EVP_EncodeBlock writes four characters for every three bytes begun, and then a NUL. For a
// 32-byte digest the buffer is 4 * 11 + 1 = 45 characters; the returned count of 44 leaves the NUL
// out, and resize drops it.
std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                           static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The suite owns one context from SetUpTestSuite to TearDownTestSuite. Tests must not change it,
// since those that run later see the same object.
class GeneratedContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = caldermoss::generated_context::create_context();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    context_ = new caldermoss::platform::Context(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }

  static const caldermoss::platform::AccessControl& acl() { return *context_->access; }
  // Takes the path through the same serving function with the context's own security settings, so
  // fallbacks and headers are covered as well as the bytes.
  static caldermoss::platform::Response serve(std::string_view path) {
    return caldermoss::platform::serve_app_content(*context_->assets, path,
                                                   context_->config.security);
  }

  static caldermoss::platform::Context* context_;
};

caldermoss::platform::Context* GeneratedContext::context_ = nullptr;

TEST_F(GeneratedContext, ManifestDefinesAllowAndDenyForEveryCommand) {
  const auto& manifests = acl().manifests();
  EXPECT_EQ(manifests.size(), 17u);
  ASSERT_TRUE(manifests.contains(std::string(caldermoss::platform::kAppManifestKey)));
  const auto& own = manifests.at(std::string(caldermoss::platform::kAppManifestKey));
  EXPECT_FALSE(own.default_set.has_value());
  EXPECT_TRUE(own.permission_sets.empty());
  EXPECT_FALSE(own.global_scope_schema.has_value());
  // Two permissions, allow and deny, for each of the 382 commands.
  ASSERT_EQ(own.permissions.size(), 764u);
  EXPECT_EQ(own.permissions.begin()->first, "allow-acknowledge-removal");
  EXPECT_EQ(own.permissions.rbegin()->first, "deny-write-terminal-input");

  for (std::string_view name : caldermoss::generated_context::command_names) {
    // Permission identifiers use hyphens while the commands inside them keep their underscores.
    std::string kebab(name);
    std::ranges::replace(kebab, '_', '-');
    SCOPED_TRACE(kebab);
    const auto allow = own.permissions.find("allow-" + kebab);
    const auto deny = own.permissions.find("deny-" + kebab);
    ASSERT_NE(allow, own.permissions.end());
    ASSERT_NE(deny, own.permissions.end());
    EXPECT_EQ(allow->second.identifier, allow->first);
    // Each permission names exactly one command and leaves the opposite list empty, so granting
    // one command cannot touch another.
    EXPECT_EQ(allow->second.commands_allow, std::vector<std::string>{std::string(name)});
    EXPECT_TRUE(allow->second.commands_deny.empty());
    EXPECT_EQ(deny->second.commands_deny, std::vector<std::string>{std::string(name)});
    EXPECT_TRUE(deny->second.commands_allow.empty());
    for (const auto* p : {&allow->second, &deny->second}) {
      // None of these optional members may be set; a single one makes the whole expression true.
      EXPECT_FALSE(p->description || p->scope_allow || p->scope_deny || p->platforms || p->version);
    }
  }
}

TEST_F(GeneratedContext, ResolvedListGrantsOnlyLocalContentOfMain) {
  const auto& resolved = acl().resolved();
  EXPECT_TRUE(resolved.own_commands_controlled);
  // The 382 commands and 5 framework operations. TableLookupDecidesLikeTheFullList checks that the
  // keys are exactly these.
  EXPECT_EQ(resolved.allowed.size(), 387u);
  EXPECT_TRUE(resolved.denied.empty());
  EXPECT_TRUE(resolved.command_scopes.empty());
  EXPECT_TRUE(resolved.global_scopes.empty());
  for (const auto& [key, grants] : resolved.allowed) {
    // Must hold before front() is used, and shows that no key has a second, wider grant.
    ASSERT_EQ(grants.size(), 1u) << key;
    const auto& g = grants.front();
    EXPECT_EQ(g.context, caldermoss::platform::ExecutionContext::local) << key;
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
    // No webview, remote address or scope is attached, so the window label and local origin alone
    // decide.
    EXPECT_TRUE(g.webviews.empty() && g.remote_urls.empty() && !g.scope_id) << key;
  }
}

TEST_F(GeneratedContext, MainWindowMayCallEveryCommandAndNothingElseMay) {
  const auto local = caldermoss::platform::Origin::app();
  const auto remote = caldermoss::platform::Origin::remote("https://example.com/");
  std::vector<std::string> keys(caldermoss::generated_context::command_names.begin(),
                                caldermoss::generated_context::command_names.end());
  keys.insert(keys.end(), caldermoss::platform::kMainWindowFrameworkOperations.begin(),
              caldermoss::platform::kMainWindowFrameworkOperations.end());
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // Each refusal below changes one aspect of this accepted call: the origin, the labels or their
    // case. In the last one just the first label is wrong, so a match on the second must not be
    // enough.
    EXPECT_TRUE(acl().check(key, "main", "main", local));
    EXPECT_FALSE(acl().check(key, "main", "main", remote));
    EXPECT_FALSE(acl().check(key, "html-preview-1", "html-preview-1", local));
    EXPECT_FALSE(acl().check(key, "Main", "Main", local));
    EXPECT_FALSE(acl().check(key, "main2", "main", local));
  }
}

TEST_F(GeneratedContext, RefusesNamesAndOperationsOutsideTheList) {
  // Three kinds of key: misspelt commands, names that are not in the command list, and framework
  // operations that the main window is not granted.
  const std::string refused[] = {
      "Get_cost_report",
      "get-cost-report",
      "get_cost_repor",
      "get_cost_reports",
      "",
      "defer_app_update",
      "verify_app_update_ready",
      caldermoss::platform::operation_key("event", "emit"),
      caldermoss::platform::operation_key("event", "emit_to"),
      caldermoss::platform::operation_key("dialog", "open"),
      caldermoss::platform::operation_key("opener", "open_url"),
      caldermoss::platform::operation_key("opener", "open_path"),
      caldermoss::platform::operation_key("notification", "notify"),
      caldermoss::platform::operation_key("shell", "spawn"),
      caldermoss::platform::operation_key("updater", "check"),
      caldermoss::platform::operation_key("window", "set_size"),
      caldermoss::platform::operation_key("path", "join"),
      caldermoss::platform::operation_key("app", "name"),
  };
  for (const auto& key : refused) {
    // check and resolve are separate entry points and have to agree on a refusal.
    EXPECT_FALSE(acl().check(key, "main", "main", caldermoss::platform::Origin::app())) << key;
    EXPECT_FALSE(
        acl().resolve(key, "main", "main", caldermoss::platform::Origin::app()).has_value())
        << key;
  }
  // Shows that the refusals above do not come from a list that refuses everything.
  EXPECT_TRUE(acl().check("get_cost_report", "main", "main", caldermoss::platform::Origin::app()));
}

// The generated tables are searched in place; the answers must be those of a map holding every
// command and framework operation, as the list was built before.
TEST_F(GeneratedContext, TableLookupDecidesLikeTheFullList) {
  namespace platform = caldermoss::platform;
  namespace generated = caldermoss::generated_context;
  platform::ResolvedAccess full;
  std::vector<std::string> keys;
  for (std::string_view key : generated::command_names)
    keys.emplace_back(key);
  for (std::string_view key : platform::kMainWindowFrameworkOperations)
    keys.emplace_back(key);
  for (const auto& key : keys)
    full.allowed.emplace(key, std::vector{platform::Grant::local_window("main")});
  // Built from the grants alone, without manifests, so its answers do not depend on the generated
  // tables' search.
  const auto oracle = *platform::AccessControl::create({}, full);
  // Equal sizes together with the containment check below mean that both lists hold the same keys.
  EXPECT_EQ(acl().resolved().allowed.size(), full.allowed.size());
  for (const auto& [key, grants] : full.allowed)
    EXPECT_TRUE(acl().resolved().allowed.contains(key)) << key;

  // Near misses of every command, and every framework operation whether granted or not.
  for (std::string_view name : generated::command_names) {
    std::string upper(name);
    // Relies on names starting with a lowercase letter: 'g' - 'a' + 'A' is 'G'.
    upper.front() = static_cast<char>(upper.front() - 'a' + 'A');
    std::string kebab(name);
    std::ranges::replace(kebab, '_', '-');
    // For get_project this adds get_projec, get_project_, the name with a trailing NUL,
    // Get_project and get-project. Some variants may be real keys, as with a name that has no
    // underscore to replace, so outcomes are compared with the oracle, not assumed to be refusals.
    keys.insert(keys.end(), {std::string(name.substr(0, name.size() - 1)), std::string(name) + "_",
                             std::string(name) + '\0', upper, kebab});
  }
  for (const auto& [manifest_key, manifest] : platform::framework_manifests()) {
    // Keeps what follows the first colon. Without a colon, npos + 1 wraps to 0 and the whole key
    // is used.
    const std::string module = manifest_key.substr(manifest_key.find(':') + 1);
    for (const auto& [id, permission] : manifest.permissions) {
      for (const auto& op : permission.commands_allow)
        keys.push_back(platform::operation_key(module, op));
    }
  }
  // Probes the edges of an ordered search: the empty key sorts before every name, while "|", "~"
  // and "\xff" sort after every lowercase letter. The two plugin keys stop short of an operation.
  keys.insert(keys.end(), {"", "plugin:", "plugin:event|", "|", "~", "\xff"});

  const platform::Origin origins[] = {platform::Origin::app(),
                                      platform::Origin::remote("https://example.com/")};
  for (const auto& key : keys) {
    for (std::string_view window : {"main", "main2", "preview-1"}) {
      for (const auto& origin : origins) {
        const auto got = acl().resolve(key, window, window, origin);
        const auto want = oracle.resolve(key, window, window, origin);
        ASSERT_EQ(got.has_value(), want.has_value()) << key << " " << window << " " << origin.url;
        // check must give the same verdict as resolve for every key, window and origin.
        ASSERT_EQ(acl().check(key, window, window, origin), want.has_value()) << key;
        if (got) {
          // Needed before front() is read; the windows are compared so that a right verdict from a
          // wrong grant is noticed.
          ASSERT_EQ(got->size(), 1u) << key;
          EXPECT_EQ(got->front().windows, want->front().windows) << key;
        }
      }
    }
  }
}

TEST_F(GeneratedContext, ConfigurationHasOneHiddenMaximizedWindowAndNoPolicy) {
  const auto& c = context_->config;
  EXPECT_EQ(c.product_name, "Caldermoss");
  EXPECT_EQ(c.version, "0.9.0");
  EXPECT_EQ(c.identifier, "com.tallowbrink.caldermoss.forvale");
  EXPECT_FALSE(c.main_binary_name.has_value());
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url.kind, caldermoss::platform::WindowUrl::Kind::app);
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_EQ(w.title, "Caldermoss");
  // Maximized and hidden at once: the window is created at start but something has to show it
  // later.
  EXPECT_TRUE(w.maximized);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  // Neither an upper size limit nor a position is set; any one of them would make this true.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.devtools.has_value());

  // No policy is configured, which is why PagesAndRoutesAreServedTheEntryPage expects no
  // Content-Security-Policy header.
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.dev_csp.has_value());
  EXPECT_FALSE(c.security.asset_protocol.enabled);
  EXPECT_TRUE(c.security.asset_protocol.scope.empty());
  EXPECT_EQ(c.security.capabilities, std::vector<std::string>{"main"});
  EXPECT_FALSE(c.with_global_object);
  EXPECT_EQ(c.build.dev_url, "http://localhost:5173/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons.size(), 5u);

  ASSERT_EQ(c.plugins.size(), 1u);
  // The plugin's settings are kept as JSON text; parsing them makes the comparison independent of
  // spacing and key order.
  const auto updater = nlohmann::json::parse(c.plugins.at("updater"));
  EXPECT_EQ(updater, (nlohmann::json{{"pubkey", ""}, {"requireSigned", true}}));
}

TEST_F(GeneratedContext, PackageAndIcon) {
  const auto& p = context_->package_info;
  EXPECT_EQ(p.name, "Caldermoss");
  EXPECT_EQ(p.version, (caldermoss::platform::SemVer{0, 9, 0, "", ""}));
  EXPECT_EQ(p.description, "Caldermoss local desktop shell");
  EXPECT_EQ(p.executable_name, "app");
  EXPECT_FALSE(p.authors.empty());

  EXPECT_FALSE(context_->app_icon.has_value());
  // Guards the dereference on the next line.
  ASSERT_TRUE(context_->default_window_icon.has_value());
  const auto& icon = *context_->default_window_icon;
  EXPECT_TRUE(icon.valid());
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels at four bytes each, in the order red, green, blue, alpha.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::set<std::array<std::uint8_t, 3>> colours;
  // Steps a whole pixel at a time. Every pixel must be opaque, and the set gathers the distinct
  // colours for the last check.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 0xff) << "pixel " << i / 4;
    colours.insert({icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
  }
  // Pixel numbers of the four corners: 0, 31, 992 and 1023. Multiplied by four they give byte
  // offsets, so the top right corner starts at byte 124.
  for (std::size_t corner : {0u, 31u, 32u * 31u, 32u * 32u - 1u}) {
    EXPECT_EQ(icon.rgba[corner * 4], 0x17);
    EXPECT_EQ(icon.rgba[corner * 4 + 1], 0x17);
    EXPECT_EQ(icon.rgba[corner * 4 + 2], 0x1a);
  }
  // The corners fix the background colour, so a second colour means that something is drawn on it.
  EXPECT_GT(colours.size(), 1u) << "the mark is missing";
}

TEST_F(GeneratedContext, PagesAndRoutesAreServedTheEntryPage) {
  const std::string index = source_file("/index.html");
  // source_file gives an empty string for a missing file, and comparing against that would say
  // nothing.
  ASSERT_FALSE(index.empty());
  // Paths without an asset of their own get the entry page with status 200, so a reload on a page
  // route works. "/Index.html" is among them because asset names are case-sensitive.
  for (std::string_view path :
       {"/", "/index.html", "/projects/42", "/projects/42/", "/Index.html", "/index"}) {
    SCOPED_TRACE(path);
    const auto r = serve(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text_of(r.body), index);
    EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
    EXPECT_NE(r.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  }
  // %2D is an encoded hyphen, so the path must be decoded before the asset is looked up.
  const auto mark = serve("/brand/caldermoss%2Dmark.svg");
  EXPECT_EQ(text_of(mark.body), source_file("/brand/caldermoss-mark.svg"));
}

TEST_F(GeneratedContext, TableHoldsEveryFrontEndFileUnchanged) {
  std::set<std::string> on_disk;
  const std::filesystem::path root = std::filesystem::path(CALDERMOSS_SOURCE_DIR) / "frontend";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // Brings a file's path into the form of an asset key: relative to the root, forward slashes,
      // one leading slash.
      on_disk.insert("/" + e.path().lexically_relative(root).generic_string());
    }
  }
  std::set<std::string> in_table;
  for (const auto& entry : caldermoss::generated_context::asset_table()) {
    in_table.insert(std::string(entry.key));
  }
  // The build makes this entry, so it is in the table without a file on disk.
  on_disk.insert("/forvale-diagnostics.json");
  // Comparing sets finds both a file left out of the table and an entry whose file is gone.
  EXPECT_EQ(in_table, on_disk);

  for (const auto& entry : caldermoss::generated_context::asset_table()) {
    SCOPED_TRACE(entry.key);
    const auto bytes = context_->assets->get(entry.key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), entry.size);
    // The generated manifest has no source file to compare with; its content is checked in the
    // next test.
    if (entry.key != "/forvale-diagnostics.json") {
      EXPECT_EQ(text_of(*bytes), source_file(entry.key));
    }
  }
  // Direct lookup has no fallback: the wrong case or a missing leading slash finds nothing,
  // whereas serve answers the first with the entry page.
  EXPECT_FALSE(context_->assets->get("/Index.html").has_value());
  EXPECT_FALSE(context_->assets->get("index.html").has_value());
}

TEST_F(GeneratedContext, DiagnosticsManifestDescribesTheServedScripts) {
  const auto r = serve("/forvale-diagnostics.json");
  ASSERT_EQ(r.status, 200);
  const std::string text = text_of(r.body);
  EXPECT_EQ(text, caldermoss::generated_context::diagnostics_manifest_text());
  // The manifest is a single line of text.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto m = nlohmann::json::parse(text);
  EXPECT_EQ(m.at("schemaVersion"), 1);
  EXPECT_EQ(m.at("release"), "caldermoss-forvale@0.9.0");
  const std::string build_id = m.at("buildId");
  EXPECT_EQ(build_id.size(), 64u);
  EXPECT_EQ(build_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Keyed by file name, so the order of entries in the manifest does not matter.
  std::map<std::string, std::string> listed;
  for (const auto& a : m.at("assets")) {
    listed[a.at("filename")] = a.at("sha256");
  }
  std::map<std::string, std::string> served;
  std::vector<std::string> hashes;
  for (const auto& entry : caldermoss::generated_context::asset_table()) {
    // Takes in every script by its ending. The generator omits workers from the manifest, so the
    // comparison with listed holds while the front end has no worker scripts.
    if (entry.key.ends_with(".js") || entry.key.ends_with(".mjs")) {
      const auto bytes = context_->assets->get(entry.key);
      ASSERT_TRUE(bytes.has_value());
      const auto digest = sha256(text_of(*bytes));
      // Manifest file names have no leading slash, unlike asset keys.
      served[std::string(entry.key.substr(1))] = hex(digest);
      // The form of a hash source in a content security policy, single quotes included.
      hashes.push_back("'sha256-" + base64(digest) + "'");
    }
  }
  // Without any script, two empty maps would compare equal and prove nothing.
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(listed, served);

  // csp_hashes must return its list in sorted order, so the hashes collected in table order are
  // sorted before comparing. Scripts with identical content keep one entry each.
  std::ranges::sort(hashes);
  const auto list = context_->assets->csp_hashes("/index.html");
  EXPECT_EQ(list, hashes);
  for (const auto& h : list) {
    // Two quotes, the 7 characters of "sha256-" and the 44 base64 characters of a 32-byte digest.
    EXPECT_EQ(h.size(), 53u) << h;
  }
}

}  // namespace

#pragma once

// Per-command access control: permission manifests say what each permission allows or denies;
// the resolved access list says which command keys are granted to which windows and content.
// The framework checks every call from a page against it before any handler runs.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace caldermoss::platform {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  // Scopes, platforms and versions are never filled by this application; JSON text if present.
  std::optional<std::vector<std::string>> scope_allow;
  std::optional<std::vector<std::string>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;  // never zero when present
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<std::string> global_scope_schema;  // JSON text
};

// Manifest key -> manifest, ordered by key.
using ManifestCollection = std::map<std::string, PermissionManifest>;

// The key reserved for the application's own manifest in a ManifestCollection.
inline constexpr std::string_view kAppManifestKey = "__app__";

// The key of a framework operation in the resolved access list and in calls from the page:
// "plugin:<module>|<operation>", e.g. "plugin:event|listen". Application commands use their
// own names.
std::string operation_key(std::string_view module, std::string_view operation);
bool is_framework_key(std::string_view key);

// The five framework operations the main window is granted.
inline constexpr std::string_view kAppVersionKey = "plugin:app|version";
inline constexpr std::string_view kEventListenKey = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenKey = "plugin:event|unlisten";
inline constexpr std::string_view kPathResolveDirectoryKey = "plugin:path|resolve_directory";
inline constexpr std::string_view kWindowTitleKey = "plugin:window|title";
inline constexpr std::array<std::string_view, 5> kMainWindowFrameworkOperations = {
    kAppVersionKey, kEventListenKey, kEventUnlistenKey, kPathResolveDirectoryKey, kWindowTitleKey};

// The framework's own manifests, in insertion order: the core set ("core"), its modules
// ("core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
// "core:tray", "core:webview", "core:window") and its plugins ("dialog", "notification",
// "opener", "crash-report", "shell", "updater"). Each module manifest has "allow-<op>" and
// "deny-<op>" for each operation (kebab case) and a "default" set.
std::vector<std::pair<std::string, PermissionManifest>> framework_manifests();

// Where the calling content came from: the application's own embedded content, or a remote URL.
struct Origin {
  bool local = true;
  std::string url;  // for remote content

  static Origin app() { return Origin{true, {}}; }
  static Origin remote(std::string remote_url) { return Origin{false, std::move(remote_url)}; }
};

enum class ExecutionContext { local, remote };

struct Grant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> remote_urls;  // glob patterns over the URL, for remote grants
  std::vector<std::string> windows;      // shell-style glob patterns over the window label
  std::vector<std::string> webviews;     // glob patterns over the webview label
  std::optional<std::uint64_t> scope_id;

  // The grant this application uses: local content of the windows matching `window_pattern`.
  static Grant local_window(std::string window_pattern) {
    Grant g;
    g.windows.push_back(std::move(window_pattern));
    return g;
  }
};

struct ResolvedAccess {
  // When true, own commands missing from `allowed` are refused like framework operations.
  bool own_commands_controlled = true;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // Scope stores, JSON text by id; this application has none.
  std::map<std::uint64_t, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
};

// A table of keys made at build time, ascending in byte order with no repeats: the lookup halves
// it, so an unordered table would refuse keys it lists. The order is checked by the compiler.
class SortedKeys {
 public:
  constexpr SortedKeys() = default;
  template <std::size_t N>
  consteval SortedKeys(const std::array<std::string_view, N>& keys) : keys_(keys) {
    for (std::size_t i = 1; i < N; ++i) {
      if (!(keys[i - 1] < keys[i]))
        throw "the keys are not in ascending order";  // ends the build
    }
  }
  std::span<const std::string_view> keys() const { return keys_; }
  bool contains(std::string_view key) const;

 private:
  std::span<const std::string_view> keys_;
};

// Keys that share their grants.
struct GrantedKeys {
  SortedKeys keys;
  std::vector<Grant> grants;
};

// An access list that is constant data: granted keys only, nothing denied, no scopes. Deciding a
// call reads the tables in place; the manifests are built only when someone reads them.
struct ConstantAccess {
  bool own_commands_controlled = true;
  // A key listed by two tables has the grants of the first.
  std::vector<GrantedKeys> allowed;
  ManifestCollection (*manifests)() = nullptr;  // none when null

  // The same list in the general form.
  ResolvedAccess resolved() const;
};

class AccessControl {
 public:
  // Fails when a glob pattern does not compile (unbalanced brackets, trailing escape).
  static std::expected<AccessControl, Error> create(ManifestCollection manifests,
                                                    ResolvedAccess resolved);
  // Fails as the general form would.
  static std::expected<AccessControl, Error> create(ConstantAccess access);

  AccessControl(AccessControl&&) noexcept;
  AccessControl& operator=(AccessControl&&) noexcept;
  ~AccessControl();

  // The decision: denied entries first, then at least one allowed grant whose execution context
  // matches the origin and whose window or webview pattern matches the caller.
  bool check(std::string_view key, std::string_view window_label, std::string_view webview_label,
             const Origin& origin) const;

  // The allowed grants that matched, or nothing when the call is refused. An uncontrolled own
  // command with no entry gives an empty list.
  std::optional<std::vector<Grant>> resolve(std::string_view key, std::string_view window_label,
                                            std::string_view webview_label,
                                            const Origin& origin) const;

  // Both are safe to read from any thread; a constant list builds them on the first read.
  const ManifestCollection& manifests() const;
  const ResolvedAccess& resolved() const;

 private:
  struct State;
  explicit AccessControl(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The refusal text the page gets: "Command <key> not allowed by ACL".
std::string not_allowed_text(std::string_view key);
// The text for a call no handler took: "Command <key> not found".
std::string not_found_text(std::string_view key);

// Shell-style glob match ("*", "?", "[...]", "\" escapes) of a whole text.
bool glob_match(std::string_view pattern, std::string_view text);
bool glob_valid(std::string_view pattern);

}  // namespace caldermoss::platform

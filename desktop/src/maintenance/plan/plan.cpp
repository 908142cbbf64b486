/*
 * Works out which files a maintenance run removes and then removes them. Profile::current turns
 * the environment and an identifier into a set of paths; clean_from takes the exclusive lease,
 * collects and checks its targets, records in the data directory that a run is under way, deletes,
 * and clears the markers last. The order carries the meaning: a run that stops halfway leaves its
 * marker behind, and a later reset refuses to start over an unfinished erasure. The installation
 * and managed-tools helpers at the end serve clean_from, one finding the installed bundle and the
 * other keeping git-lfs out of the deletion.
 */
#include "maintenance/plan/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "file_access/path.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "json/record.hpp"
#include "maintenance/database/database.hpp"
#include "maintenance/erase/erase.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/installed/installed.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/qa_shutdown/qa_shutdown.hpp"
#include "maintenance/retirement/retirement.hpp"
#include "maintenance/tree/tree.hpp"
#include "previews/docker/recovery/docker_recovery.hpp"
#include "result/try.hpp"
#include "runtime/maintenance/maintenance.hpp"
#include "text/ascii.hpp"
#include "updates/admission/admission.hpp"

namespace caldermoss::maintenance {

std::expected<Action, json::ReadError> read_action(const json::Value& value) {
  return json::record::read_enum<Action>(value);
}

json::Value write_action(Action action) {
  return std::string(named_enum::to_string(action));
}

}  // namespace caldermoss::maintenance

namespace caldermoss::maintenance::plan {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Letters, digits, '-' and '.', with at least one dot and none at either end: nothing that could
// name a parent, a hidden entry or a second path component.
bool valid_identifier(std::string_view id) {
  // "org.example" passes, while "example", ".example" and "example." fail here. Two dots in a row
  // inside a name pass: without a slash the name is still one component.
  if (id.empty() || id.front() == '.' || id.back() == '.' || id.find('.') == std::string_view::npos)
    return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

enum class Base : std::uint8_t { data, config, cache, state };

struct Place {
  Base base;
  std::string_view folder;  // a shared folder below the base, or empty
  std::string_view suffix;  // after the identifier
};

// The eight places, in the order every caller relies on (the web view's data second).
constexpr std::array<Place, kLibraryPlaceCount> kPlaces = {{
    {Base::cache, "", ""},                       // caches
    {Base::data, "webkit", ""},                  // the web view's data
    {Base::state, "", ""},                       // logs
    {Base::cache, "http-storages", ""},          // HTTP storage
    {Base::cache, "http-storages", ".cookies"},  // HTTP storage cookies
    {Base::config, "", ""},                      // preferences
    {Base::data, "cookies", ".cookies"},         // cookies
    {Base::state, "", ".saved-state"},           // saved window state
}};

struct Bases {
  fs::path data, config, cache, state;
  const fs::path& of(Base b) const {
    switch (b) {
      case Base::data:
        return data;
      case Base::config:
        return config;
      case Base::cache:
        return cache;
      case Base::state:
        // Leaves the switch so that the function ends in a return whatever value it is given.
        break;
    }
    return state;
  }
};

// An XDG base directory: the variable when it holds an absolute path, else HOME/<fallback>. A
// link on the way to it (a ~/.cache kept on another disk) is resolved once here, so the places
// below it are checked where they really are.
std::expected<fs::path, std::string> base_directory(const Environment& env, std::string_view var,
                                                    std::string_view fallback) {
  fs::path base;
  // A relative or empty value counts as unset: XDG_CACHE_HOME=cache gives HOME/.cache. HOME itself
  // has no fallback, so a missing or relative one fails, but it is looked at only when the
  // variable does not serve.
  if (auto v = env.variable(var); v && !v->empty() && v->front() == '/') {
    base = *v;
  } else {
    auto home = env.variable("HOME");
    if (!home || home->empty() || home->front() != '/')
      return fail(texts::kCleanup);
    base = fs::path(*home) / fallback;
  }
  auto resolved = file_access::real_base(base);
  if (!resolved)
    return fail(texts::kCleanup);
  return std::move(*resolved);
}

// The entries of the data directory that are the application's own, in the order they are
// collected.
constexpr std::array<std::string_view, 35> kOwnedEntries = {
    "agent-provider-runs",
    "artifact-renderer",
    "browser-qa/state",
    "conversation-file-preparation",
    "design-reference-staging",
    "file-processor-runs",
    "github-auth.gitconfig",
    "image-generation-staging",
    "managed-git-pending",
    "managed-runtime-cache",
    "managed-tools",
    "mcp-runs",
    "mcp-tests",
    "media-composition-staging",
    "media-generation-staging",
    "media-preview-staging",
    "media-tool-scratch",
    "mobile-qa/state",
    "tamsel-artifact-staging",
    "tamsel-source-index",
    "pm-chat-runs",
    "private-runtime",
    "product-operations",
    "project-import-discovery-processes",
    "project-previews",
    "provider-connections",
    "provider-install",
    "provider-sign-in",
    "provider-usage",
    "run-contexts",
    "secret-vault",
    "secret-vault-migration",
    "skill-dependencies",
    "task-runtime-runs",
    "terminal-proof",
};

#ifdef CALDERMOSS_CLEANUP_STEPS
// Called with the name of each stage clean_from has just finished. It exists only in builds with
// CALDERMOSS_CLEANUP_STEPS; in others step() does nothing.
void (*g_step_hook)(std::string_view) = nullptr;
void step(std::string_view name) {
  if (g_step_hook != nullptr)
    g_step_hook(name);
}
#else
void step(std::string_view) {}
#endif

}  // namespace

// Compares component by component without asking the file system. "/a//b" equals "/a/b", but
// "/a/b/" does not, since its trailing slash adds an empty last component; links are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

#ifdef CALDERMOSS_CLEANUP_STEPS
void set_step_hook(void (*hook)(std::string_view step)) {
  g_step_hook = hook;
}
#endif

Environment Environment::process() {
  Environment env;
  env.variable = [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a null byte, which getenv requires, hence the temporary string. The
    // value is copied out because a later change to the environment may overwrite getenv's
    // storage.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr)
      return std::nullopt;
    return std::string(v);
  };
  std::error_code ec;
  // A failed read leaves the path empty, which Profile::current refuses.
  env.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    env.executable.clear();
  return env;
}

std::expected<Profile, std::string> Profile::current(std::string_view bundle_identifier) {
  return current(bundle_identifier, Environment::process());
}

// Builds paths from the identifier and the environment. The identifier is checked first because it
// becomes a path component in the data folder and in each library place.
std::expected<Profile, std::string> Profile::current(std::string_view id, const Environment& env) {
  if (!valid_identifier(id))
    return fail(texts::kUnexpectedEntry);
  if (!env.variable)
    return fail(texts::kCleanup);
  Bases bases;
  CALDERMOSS_TRY_ASSIGN(bases.data, base_directory(env, "XDG_DATA_HOME", ".local/share"));
  CALDERMOSS_TRY_ASSIGN(bases.config, base_directory(env, "XDG_CONFIG_HOME", ".config"));
  CALDERMOSS_TRY_ASSIGN(bases.cache, base_directory(env, "XDG_CACHE_HOME", ".cache"));
  CALDERMOSS_TRY_ASSIGN(bases.state, base_directory(env, "XDG_STATE_HOME", ".local/state"));

  // The executable is in <installation>/bin; the embedded runtime among the installation's
  // shared files.
  const fs::path& exe = env.executable;
  // "/opt/app/bin/app" gives bin "/opt/app/bin" and root "/opt/app". "/app" gives "/" for both and
  // is refused below, since there is no folder above bin to be the installation.
  if (exe.empty() || !exe.is_absolute() || !exe.has_relative_path())
    return fail(texts::kCleanup);
  const fs::path bin = exe.parent_path();
  const fs::path root = bin.parent_path();
  if (bin == exe || root == bin)
    return fail(texts::kCleanup);

  Profile profile;
  profile.data = bases.data / std::string(id);
  // The two are equal in a profile built here, so the separate local-data step of clean_from is
  // skipped for it.
  profile.local_data = profile.data;
  // For the identifier "org.example", the fifth place becomes
  // <cache>/http-storages/org.example.cookies. The index is kept because clean_from picks out the
  // web view's data by its position.
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    const Place& place = kPlaces[i];
    fs::path path = bases.of(place.base);
    if (!place.folder.empty())
      path /= place.folder;
    profile.library[i] = path / (std::string(id) + std::string(place.suffix));
  }
  profile.embedded_runtime = root / "share" / "caldermoss" / "runtime-bundles" / "embedded";
  return profile;
}

// Keeps two lists: `targets` is what gets checked, `deletion` is what gets removed here. Both are
// complete before a marker is set, and the files::remove calls come after it, so an error while
// collecting ends the run with those paths still in place. `held` keeps the lease until the
// function returns or, for an uninstall, until finish_uninstall takes it.
std::expected<Cleaned, std::string> Profile::clean_from(Action action,
                                                        const Installation& installation) const {
  const fs::path& d = data;
  const fs::path& l = local_data;
  const bool erasing = erases(action);

  // Everything below runs with no running copy, no open vault and no live database writer.
  CALDERMOSS_TRY(held, lease::exclusive(d));

  // Only an erasing run can finish an erasure that was interrupted.
  if (action == Action::reset) {
    CALDERMOSS_TRY(interrupted, files::regular(d / kEraseHistoryPendingMarker));
    if (interrupted)
      return fail(kInterruptedDeletion);
  }

  CALDERMOSS_CHECK(verify_preview_shutdown());

  std::vector<fs::path> targets;
  if (!same_path(l, d)) {
    CALDERMOSS_TRY(has_local, files::directory(l));
    if (has_local) {
      const std::array<fs::path, 1> local{l};
      CALDERMOSS_CHECK(files::protect(d, local, false));
      if (erasing)
        targets.push_back(l);
    }
  }

  // The shared places come first, then the application's own entries. Being listed is not enough:
  // a candidate becomes a target only if the loop below finds it.
  std::vector<fs::path> candidates;
  for (std::size_t i = 0; i < library.size(); ++i) {
    // The web view's data survives a plain reset.
    if (action == Action::reset && i == kWebViewPlace)
      continue;
    candidates.push_back(library[i]);
  }
  for (std::string_view entry : kOwnedEntries) {
    // An erasing run takes the test folders whole with the history.
    if (erasing && entry.ends_with("/state"))
      continue;
    candidates.push_back(d / entry);
  }
  for (const fs::path& candidate : candidates) {
    const fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate)
      return fail(texts::kUnexpectedEntry);
    // The parent is looked at first: when it is not there, neither is the candidate, and the run
    // goes on.
    CALDERMOSS_TRY(has_parent, files::directory(parent));
    if (!has_parent)
      continue;
    CALDERMOSS_TRY(found, files::metadata(candidate));
    if (!found)
      continue;
    if (std::find(library.begin(), library.end(), candidate) != library.end()) {
      // A place that leads back into the data directory would take it all.
      std::error_code ec;
      // Both sides are resolved through links before comparing, so a cache folder that is a link
      // to the data directory is caught even though the two paths differ as text.
      const fs::path place = fs::canonical(candidate, ec);
      if (ec)
        return fail(texts::kCleanup);
      const fs::path home = fs::canonical(d, ec);
      if (ec)
        return fail(texts::kCleanup);
      if (place == home)
        return fail(texts::kUnexpectedEntry);
    }
    targets.push_back(candidate);
  }

  bool keep_runtime_store = false;
  const fs::path updates = d / "app-updates";
  CALDERMOSS_TRY(has_updates, files::directory(updates));
  if (has_updates) {
    // A recorded update transaction must be admitted before any action goes on, an uninstall
    // included.
    CALDERMOSS_TRY(transaction, files::regular(updates / "transaction.json"));
    if (transaction && !updates::admission::maintenance_allowed(d))
      return fail(kUnfinishedUpdate);
    if (action == Action::uninstall) {
      // An uninstall takes the whole folder, so its contents are not listed one by one.
      targets.push_back(updates);
    } else {
      CALDERMOSS_TRY(preferences, files::regular(updates / "preferences.json"));
      if (preferences)
        targets.push_back(updates / "preferences.json");
      // A finished update may still need its staged files and the runtime it brought.
      if (transaction) {
        // The transaction was admitted above, so the run continues but leaves both the staging
        // folder and the runtime store alone.
        keep_runtime_store = true;
      } else {
        CALDERMOSS_TRY(staging, files::directory(updates / "staging"));
        if (staging)
          targets.push_back(updates / "staging");
      }
    }
  }

  if (!keep_runtime_store) {
    // Stays empty for an uninstall, which names no runtime to keep. The other actions ask which
    // installed runtime to keep, and can do so only when the installation is derived; with a given
    // path or none, the store is left untouched.
    std::optional<std::string> keep;
    bool clean_store = true;
    if (action != Action::uninstall) {
      if (installation.kind == Installation::Kind::derive) {
        CALDERMOSS_TRY_ASSIGN(keep, runtime::maintenance::keep_installed(d, embedded_runtime));
      } else {
        clean_store = false;
      }
    }
    if (clean_store) {
      CALDERMOSS_TRY(has_store, files::directory(d / "managed-runtime"));
      if (has_store) {
        auto paths = runtime::maintenance::removal_paths(d, keep);
        if (!paths)
          return fail(texts::kSaving);
        for (const fs::path& path : *paths) {
          // Only a failure to look stops the run; whether the path is there makes no difference.
          CALDERMOSS_CHECK(files::metadata(path));
          targets.push_back(path);
        }
      }
    }
  }

  // Must come before `deletion` is copied from `targets`, so that what it adds is both checked and
  // removed.
  if (erasing)
    CALDERMOSS_CHECK(erase::append_history(d, targets));

  // Stays empty when the derived runtime path does not have the installed layout; the uninstall
  // then goes on without a bundle.
  std::optional<fs::path> bundle;
  if (action == Action::uninstall) {
    switch (installation.kind) {
      case Installation::Kind::derive:
        CALDERMOSS_TRY_ASSIGN(bundle, installation::plan(embedded_runtime));
        break;
      case Installation::Kind::given:
        bundle = installation.path;
        break;
      case Installation::Kind::none:
        break;
    }
  }

  // Copied before the bundle is added. preserve_git_lfs changes only this copy, so `targets` still
  // holds managed-tools as a whole and the checks below cover all of it.
  std::vector<fs::path> deletion = targets;
  CALDERMOSS_CHECK(managed_tools::preserve_git_lfs(d, deletion));
  // The installation is checked here and moved to the Trash by the caller.
  if (bundle)
    targets.push_back(*bundle);

  // Planned while the files are still in place and finished only after the marker is set and the
  // preview checkouts are gone.
  std::vector<retirement::Ledger> ledgers;
  if (erasing) {
    CALDERMOSS_TRY(previews, retirement::Ledger::plan(d, d, "preview-native", targets));
    ledgers.push_back(std::move(previews));
    CALDERMOSS_TRY(imports, retirement::Ledger::plan(d, l, "project-imports-native", targets));
    ledgers.push_back(std::move(imports));
  }

  // The last pass over the whole list, the installation included, before anything is marked.
  for (const fs::path& target : targets)
    CALDERMOSS_CHECK(tree::check(target));

  {
    // The block ends the database's life before the removals begin. An erasing run sets its marker
    // with or without a database; a plain one sets the maintenance marker itself only when there
    // is none, and otherwise goes through database::reset.
    CALDERMOSS_TRY(library_db, database::open(d, erasing));
    if (erasing) {
      if (library_db)
        CALDERMOSS_CHECK(database::protect_workspaces(*library_db, targets));
      CALDERMOSS_CHECK(mark(d, kEraseHistoryPendingMarker));
    } else if (!library_db) {
      CALDERMOSS_CHECK(mark(d, kMaintenancePendingMarker));
    } else {
      CALDERMOSS_CHECK(database::reset(*library_db, targets, d));
    }
    // Closed by hand because a destructor could not report the failure, and the database files may
    // be removed further down.
    if (library_db && !library_db->close())
      return fail(texts::kSaving);
  }
  step("marked");

  // Preview checkouts go before the job directories that recorded them.
  const fs::path previews = d / "project-previews";
  if (auto at = std::find_if(deletion.begin(), deletion.end(),
                             [&](const fs::path& p) { return same_path(p, previews); });
      at != deletion.end()) {
    // Taken out of the list so that the loop below does not remove it a second time.
    deletion.erase(at);
    CALDERMOSS_CHECK(files::remove(previews));
    step("previews-removed");
  }
  for (retirement::Ledger& ledger : ledgers)
    CALDERMOSS_CHECK(std::move(ledger).finish());
  for (const fs::path& path : deletion) {
    CALDERMOSS_CHECK(files::remove(path));
    step("removed");
  }
  if (erasing) {
    CALDERMOSS_CHECK(erase::database_files(d));
    step("database-removed");
  }

  // A marker left in place would keep the data directory from being empty when finish_uninstall
  // tries to remove it.
  if (action == Action::uninstall) {
    CALDERMOSS_CHECK(files::remove(d / kSetupAfterMaintenanceMarker));
  } else {
    // The relaunched application opens on its setup page.
    CALDERMOSS_CHECK(mark(d, kSetupAfterMaintenanceMarker));
  }
  step("setup-marked");
  // Both markers are cleared whichever one this run set, so one left by an earlier interrupted run
  // goes too. They go after the removals: cleared sooner, a run killed in between would look
  // finished.
  CALDERMOSS_CHECK(files::remove(d / kMaintenancePendingMarker));
  step("maintenance-cleared");
  CALDERMOSS_CHECK(files::remove(d / kEraseHistoryPendingMarker));
  step("erasure-cleared");

  if (action != Action::uninstall)
    return Cleaned{};
  // The lease moves into the call, which gives up the locks as its last work. For the other
  // actions it is released on return, after the setup marker is in place.
  CALDERMOSS_TRY(left, lease::finish_uninstall(d, std::move(held)));
  // git-lfs was kept on purpose, so its folder is not reported as left over. If the look fails,
  // the name stays in the list.
  if (files::directory(d / "managed-tools" / "git-lfs").value_or(false))
    std::erase(left, "managed-tools");
  return Cleaned{std::move(left)};
}

// Checks three kinds of work in turn: the QA shutdown, native previews and project imports. A
// folder that is not there means nothing to settle; an error from a settled check counts the same
// as "not settled", so doubt stops the run.
std::expected<void, std::string> Profile::verify_preview_shutdown() const {
  CALDERMOSS_CHECK(qa_shutdown::verify(data));

  const fs::path previews = data / "preview-native";
  CALDERMOSS_TRY(has_previews, files::directory(previews));
  if (has_previews) {
    auto settled = previews::docker_recovery::maintenance_settled(previews);
    if (!settled || !*settled)
      return fail(kUnsettledPreview);
  }

  CALDERMOSS_TRY(has_local, files::directory(local_data));
  if (!has_local)
    return {};
  CALDERMOSS_TRY(has_imports, files::directory(local_data / "project-imports-native"));
  if (!has_imports)
    return {};
  const fs::path processes = local_data / "project-imports-native" / "processes";
  CALDERMOSS_TRY(has_processes, files::directory(processes));
  if (!has_processes)
    return {};
  auto settled = imports::source_guard::maintenance_settled(processes);
  if (!settled || !*settled)
    return fail(kUnsettledTask);
  return {};
}

}  // namespace caldermoss::maintenance::plan

namespace caldermoss::maintenance::installation {

// Walks back from the embedded runtime to the installation root:
// "/opt/app/share/caldermoss/runtime-bundles/embedded" gives "/opt/app". A path with another
// ending is no error but an empty result.
std::expected<std::optional<std::filesystem::path>, std::string> plan(
    const std::filesystem::path& embedded_runtime) {
  namespace fs = std::filesystem;
  static constexpr std::array<std::string_view, 4> kTail = {"share", "caldermoss",
                                                            "runtime-bundles", "embedded"};
  std::vector<fs::path> parts(embedded_runtime.begin(), embedded_runtime.end());
  // A trailing slash yields an empty last component, which would spoil the comparison with the
  // tail.
  while (!parts.empty() && parts.back().empty())
    parts.pop_back();
  if (parts.size() < kTail.size() ||
      !std::equal(kTail.begin(), kTail.end(), parts.end() - kTail.size(),
                  [](std::string_view want, const fs::path& got) { return got == want; }))
    return std::nullopt;

  fs::path root;
  for (auto it = parts.begin(); it != parts.end() - kTail.size(); ++it)
    root /= *it;
  // Refuses a tail directly below "/", where the root would be the whole file system.
  if (root.empty() || !root.has_relative_path() || root.parent_path() == root)
    return std::unexpected(std::string(texts::kUnexpectedEntry));
  // Only a complete installation (bin/app, bin/caldermoss-utility, share/caldermoss) that is a
  // real directory is ours to remove.
  auto bundle = installed::bundle_of(root / "bin" / "app");
  if (!bundle) {
    // The path had the layout of an installation, so finding none there is an unexpected entry;
    // other errors pass through unchanged.
    if (bundle.error() == installed::kNotInstalled)
      return std::unexpected(std::string(texts::kUnexpectedEntry));
    return std::unexpected(std::move(bundle.error()));
  }
  return std::optional<fs::path>(std::move(*bundle));
}

}  // namespace caldermoss::maintenance::installation

namespace caldermoss::maintenance::managed_tools {

// Replaces managed-tools in the list with its entries other than git-lfs. When the folder is not
// listed, is not there or holds no git-lfs directory, the list stays as it is and the folder goes
// whole.
std::expected<void, std::string> preserve_git_lfs(const std::filesystem::path& data,
                                                  std::vector<std::filesystem::path>& deletion) {
  namespace fs = std::filesystem;
  const fs::path tools = data / "managed-tools";
  auto at = std::find_if(deletion.begin(), deletion.end(),
                         [&](const fs::path& p) { return plan::same_path(p, tools); });
  if (at == deletion.end())
    return {};
  CALDERMOSS_TRY(has_tools, files::directory(tools));
  if (!has_tools)
    return {};
  CALDERMOSS_TRY(has_lfs, files::directory(tools / "git-lfs"));
  if (!has_lfs)
    return {};

  // From here an error leaves the list without managed-tools, so the caller must give up the run,
  // as clean_from does.
  deletion.erase(at);
  std::error_code ec;
  fs::directory_iterator it(tools, ec);
  if (ec)
    return std::unexpected(std::string(texts::kCleanup));
  std::vector<fs::path> rest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    // Letter case is ignored, so "Git-LFS" is kept as well.
    if (text::ascii_iequals(entry.filename().native(), "git-lfs"))
      continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      // An entry that vanished since the listing is still added; a link stops the run instead of
      // being removed.
      if (errno != ENOENT)
        return std::unexpected(std::string(texts::kCleanup));
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string(texts::kUnexpectedEntry));
    }
    rest.push_back(entry);
  }
  // A failed increment also turns the iterator into the end, so the loop stops as if finished;
  // only `ec` tells a partial listing from a full one.
  if (ec)
    return std::unexpected(std::string(texts::kCleanup));
  // Directory order is the file system's; a fixed order keeps runs comparable.
  std::sort(rest.begin(), rest.end());
  deletion.insert(deletion.end(), rest.begin(), rest.end());
  return {};
}

}  // namespace caldermoss::maintenance::managed_tools

/*
 * Walks a tree that is about to be removed and refuses it when it holds something the removal must
 * not take, reading only and changing nothing. check keeps a stack of directories, notes the entry
 * names of each in a GitNames, and from those decides whether the directory is a Git store. A
 * store passes when owned_store recognises its place and its config, and when no linked worktree
 * hangs on it. The first refusal or read error ends the walk.
 */
#include "maintenance/tree/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance::tree {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kConfigLimit = 1048576;

std::unexpected<std::string> unexpected_entry() {
  return std::unexpected(std::string(texts::kUnexpectedEntry));
}
std::unexpected<std::string> cleanup_failed() {
  return std::unexpected(std::string(texts::kCleanup));
}

// The path's components as given, without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  // "/a/b/" gives "/", "a", "b". Nothing is resolved: a ".." stays a component.
  std::vector<std::string> out;
  for (const fs::path& part : path)
    if (!part.empty())
      out.push_back(part.native());
  return out;
}

bool ends_with_component(const fs::path& path, std::string_view name) {
  const auto parts = components(path);
  return !parts.empty() && parts.back() == name;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Entries of one directory that tell a Git layout apart, noted case-insensitively as a checkout
// on a case-insensitive volume would see them.
struct GitNames {
  bool head = false, refs = false, reftable = false, config = false, gitdir = false,
       commondir = false, objects = false;
  // The path as found on disk, so a folder spelled "Worktrees" is opened under that name.
  std::optional<fs::path> worktrees;

  // `objects` is required. Beside it HEAD is enough, or config with refs or reftable: {objects,
  // config, refs} is a store, {objects, refs} is not.
  bool looks_like_store() const { return objects && (head || (config && (refs || reftable))); }
  void note(std::string_view name, const fs::path& path) {
    using text::ascii_iequals;
    head |= ascii_iequals(name, "HEAD");
    refs |= ascii_iequals(name, "refs");
    reftable |= ascii_iequals(name, "reftable");
    config |= ascii_iequals(name, "config");
    gitdir |= ascii_iequals(name, "gitdir");
    commondir |= ascii_iequals(name, "commondir");
    objects |= ascii_iequals(name, "objects");
    if (ascii_iequals(name, "worktrees"))
      worktrees = path;
  }
};

// A Git store's `worktrees` directory must be empty: an entry there is a worktree outside the tree.
std::expected<void, std::string> check_no_linked_worktrees(const fs::path& worktrees) {
  // note records a name whatever its kind, so the kind is checked here, and an entry that is not
  // found as a directory is refused.
  CALDERMOSS_TRY(present, files::directory(worktrees));
  if (!present)
    return unexpected_entry();
  std::error_code ec;
  fs::directory_iterator it(worktrees, ec);
  if (ec)
    return cleanup_failed();
  if (it != fs::directory_iterator())
    return unexpected_entry();
  return {};
}

}  // namespace

std::expected<void, std::string> check(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return errno == ENOENT ? unexpected_entry() : cleanup_failed();
  // The link itself was read, not its target, so a root that is a link is refused; a plain file,
  // next, passes with nothing to walk.
  if (S_ISLNK(st.st_mode))
    return unexpected_entry();
  if (!S_ISDIR(st.st_mode))
    return {};
  const fs::path parent = root.parent_path();
  // "/" is its own parent and a bare "name" has an empty one: both are refused.
  if (parent.empty() || parent == root)
    return unexpected_entry();
  struct stat parent_st {};
  if (::stat(parent.c_str(), &parent_st) != 0)
    return cleanup_failed();
  // The device of the parent, not of the root, so a root that is itself a mount point of another
  // file system is refused on the first pass of the loop.
  const dev_t device = parent_st.st_dev;

  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    // Read again: the checks and the removal are separate calls, and a directory that vanished
    // or changed kind in between is not ours to trust.
    struct stat self {};
    if (::lstat(dir.c_str(), &self) != 0)
      return errno == ENOENT ? unexpected_entry() : cleanup_failed();
    if (!S_ISDIR(self.st_mode) || self.st_dev != device)
      return unexpected_entry();

    GitNames names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      return cleanup_failed();
    // A failed increment leaves the iterator at the end, which looks like a finished directory;
    // the test of `ec` after the loop tells the two apart, or unread entries would pass unchecked.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path child = it->path();
      names.note(child.filename().native(), child);
      // Does not follow links, so a link to a directory is never queued and the walk stays inside
      // the tree.
      const fs::file_status status = it->symlink_status(ec);
      if (ec)
        return cleanup_failed();
      if (status.type() == fs::file_type::directory)
        pending.push_back(child);
    }
    if (ec)
      return cleanup_failed();

    // `worktrees/x` with a gitdir or commondir in it is the record a store keeps of a linked
    // worktree, refused even when the store around it was not recognised.
    if ((names.gitdir || names.commondir) &&
        text::ascii_iequals(dir.parent_path().filename().native(), "worktrees"))
      return unexpected_entry();
    const bool store = names.looks_like_store();
    // A `.git` directory counts by name even when its contents are incomplete, and any other
    // directory by its contents, which covers bare stores.
    if (text::ascii_iequals(dir.filename().native(), ".git") || store) {
      if (names.worktrees)
        CALDERMOSS_CHECK(check_no_linked_worktrees(*names.worktrees));
      if (store) {
        CALDERMOSS_TRY(owned, owned_store(root, dir));
        if (!owned)
          return unexpected_entry();
      }
    }
  }
  return {};
}

// False means a store that is not one of the known ones, an error that it could not be judged;
// check refuses the tree on both, with the same text for false as for an unexpected entry.
std::expected<bool, std::string> owned_store(const fs::path& root, const fs::path& store) {
  const auto root_parts = components(root);
  const auto store_parts = components(store);
  // Compared by component, not by character: /a/bc is not inside /a/b. The length test keeps
  // std::equal from reading past the shorter list.
  if (store_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), store_parts.begin()))
    return unexpected_entry();
  const std::vector<std::string> rest(store_parts.begin() + static_cast<long>(root_parts.size()),
                                      store_parts.end());

  bool candidate = false;
  if (!rest.empty() && rest.back() == ".git") {
    // The depth below the root decides. Under task-worktrees, p/t/.git has three parts and passes,
    // as does p/t.cleanup/checkout/.git with four; under project-previews, preview-1/.git passes.
    if (ends_with_component(root, "task-worktrees"))
      candidate = rest.size() == 3 ||
                  (rest.size() == 4 && ends_with(rest[1], ".cleanup") && rest[2] == "checkout");
    else if (ends_with_component(root, "project-previews"))
      candidate = rest.size() == 2 && rest[0].starts_with("preview-");
  }
  if (!candidate)
    return false;

  CALDERMOSS_TRY(config, files::regular(store / "config"));
  if (!config)
    return false;
  if (static_cast<std::uint64_t>(config->st_size) > kConfigLimit)
    return false;

  // Opened without following a link at the last component, and the config is then read through
  // this descriptor. The cap applies again there, as the file may have grown since its size was
  // taken.
  unique_fd::UniqueFd dir(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return unexpected_entry();
  auto bytes =
      owned_files::read_capped(dir.get(), "config", kConfigLimit, owned_files::Ownership::any);
  if (!bytes || !text::is_valid_utf8(*bytes))
    return unexpected_entry();

  // Git reads section names and keys without regard to case, so "\tWorktree = /x" must match as
  // well.
  const std::string lowered = text::ascii_lower(*bytes);
  std::string_view rest_text = lowered;
  while (!rest_text.empty()) {
    const std::size_t end = rest_text.find('\n');
    std::string_view line = rest_text.substr(0, end);
    // A last line without a newline is taken whole and leaves nothing, which ends the loop.
    rest_text = end == std::string_view::npos ? std::string_view{} : rest_text.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = text::trim_start(line);
    // Either one ties the store to something beyond its own folder: a working tree elsewhere, or
    // another config file. The open prefix "[include" covers "[includeif" sections too.
    if (line.starts_with("worktree") || line.starts_with("[include"))
      return false;
  }
  return true;
}

}  // namespace caldermoss::maintenance::tree

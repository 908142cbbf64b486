/*
 * Splits paths into components and judges them by their text alone. path_components is the base:
 * path_key, same_path, path_within and is_confined_relative use its parts directly, while
 * confined_path and symlink_target_is_confined go through components, which tags each part as a
 * name, "." or "..". The parts are views of the caller's text, so that text must outlive them.
 */
#include "runtime/manifest/paths/paths.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace caldermoss::runtime::manifest::paths {

namespace {

enum class Kind { name, current, parent };

struct Component {
  Kind kind;
  std::string_view text;
};

// The components of a relative path. Empty segments (repeated or trailing "/") and "." after the
// first component carry no meaning and are left out.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  for (auto part : path_components(path)) {
    // A leading "/" would be tagged as a name here, so both callers turn absolute paths away
    // first.
    const Kind kind = part == ".." ? Kind::parent : part == "." ? Kind::current : Kind::name;
    out.push_back({kind, part});
  }
  return out;
}

bool absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/'))
    parts.emplace_back("/");
  std::size_t at = 0;
  // The bound is inclusive: after a trailing "/" the position equals the size, which yields one
  // empty part that is dropped, and the next step ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(at, end - at);
    // Only a first "." is kept: "./a/./b" gives ".", "a", "b", but "/./a" gives "/", "a".
    bool leading = parts.empty();
    if (!part.empty() && (part != "." || leading))
      parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

std::string path_key(std::string_view path) {
  std::string key;
  for (auto part : path_components(path)) {
    if (!key.empty() && key != "/")
      key += '/';
    key += part;
  }
  return key;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool path_within(std::string_view path, std::string_view root) {
  auto inner = path_components(path);
  auto outer = path_components(root);
  // The size test keeps std::equal from reading past inner. Whole parts are compared, so "a/bc" is
  // not within "a/b"; an empty root holds every path.
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool is_confined_relative(std::string_view path) {
  auto parts = path_components(path);
  return std::none_of(parts.begin(), parts.end(),
                      [](std::string_view part) { return part == "/" || part == ".."; });
}

std::expected<std::filesystem::path, error::RuntimeSetupError> confined_path(
    const std::filesystem::path& root, std::string_view relative) {
  if (absolute(relative))
    return std::unexpected(error::codes::path_invalid);
  std::filesystem::path out = root;
  for (const auto& c : components(relative)) {
    if (c.kind == Kind::parent)
      return std::unexpected(error::codes::path_invalid);
    if (c.kind == Kind::name)
      out /= std::string(c.text);
  }
  return out;
}

bool symlink_target_is_confined(std::string_view link_path, std::string_view target) {
  if (absolute(link_path) || target.empty() || absolute(target))
    return false;
  auto link = components(link_path);
  std::size_t depth = 0;
  // The link's own name does not count: the target is walked from the directory holding it.
  for (std::size_t i = 0; i + 1 < link.size(); ++i) {
    if (link[i].kind == Kind::name)
      ++depth;
  }
  // For the link "bin/x" the depth starts at 1: "../lib/y" takes it to 0, 1, 2 and passes, while
  // "../../y" needs a step up from 0 and fails.
  for (const auto& c : components(target)) {
    if (c.kind == Kind::name) {
      ++depth;
    } else if (c.kind == Kind::parent) {
      if (depth == 0)
        return false;
      --depth;
    }
  }
  return true;
}

}  // namespace caldermoss::runtime::manifest::paths

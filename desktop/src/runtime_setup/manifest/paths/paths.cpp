#include "runtime_setup/manifest/paths/paths.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace caldermoss::runtime_setup::manifest::paths {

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
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..")
      out.push_back({Kind::parent, segment});
    else if (segment == ".") {
      if (start == 0)
        out.push_back({Kind::current, segment});
    } else if (!segment.empty())
      out.push_back({Kind::name, segment});
    start = end + 1;
  }
  return out;
}

bool absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace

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

}  // namespace caldermoss::runtime_setup::manifest::paths

#include <fmt/format.h>

#include "imports/discovery/text/discovery_text.hpp"
#include "imports/environment/selection/environment_selection.hpp"

namespace caldermoss::imports::environment_selection {
namespace {

bool control_free(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

bool showable(std::string_view label) {
  return discovery_text::content(label, kMaxLabelBytes, true) && control_free(label);
}

}  // namespace

SelectionLabels::SelectionLabels(std::map<std::string, std::string> preferred)
    : preferred_(std::move(preferred)) {
  for (const auto& [path, label] : preferred_)
    reserved_.insert(label);
}

std::string SelectionLabels::label(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& root,
                                   std::size_t position) {
  if (auto it = preferred_.find(path.string()); it != preferred_.end()) {
    std::string kept = std::move(it->second);
    preferred_.erase(it);
    if (showable(kept) && !used_.contains(kept)) {
      used_.insert(kept);
      return kept;
    }
  }
  if (root) {
    const auto relative = path.lexically_relative(*root);
    const std::string text = relative.string();
    if (!relative.empty() && !text.starts_with("..") && showable(text) && !used_.contains(text)) {
      used_.insert(text);
      return text;
    }
  }
  const std::string parent = path.parent_path().filename().string();
  const std::string name = path.filename().string();
  for (std::size_t n = position;; ++n) {
    std::string candidate = fmt::format("{}. {}/{}", n, parent, name);
    if (!showable(candidate))
      candidate = fmt::format("Environment file {}", n);
    if (reserved_.contains(candidate) || used_.contains(candidate))
      continue;
    used_.insert(candidate);
    return candidate;
  }
}

}  // namespace caldermoss::imports::environment_selection

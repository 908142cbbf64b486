/*
 * Keeps each accepted badge label in memory in call order; one mutex guards the list and the
 * refusal flag, and readers get a copy. A refused label is not recorded.
 */
#include "app_badge/app_badge.hpp"

#include <utility>

namespace caldermoss::platform {

std::expected<void, std::string> AppBadge::set_label(std::optional<std::string> label) {
  locking::Lock lock(mutex_);
  if (refusing_)
    return std::unexpected(std::string("the badge request could not be handed over"));
  labels_.push_back(std::move(label));
  return {};
}

std::vector<std::optional<std::string>> AppBadge::labels() const {
  locking::Lock lock(mutex_);
  return labels_;
}

void AppBadge::set_refusing(bool refusing) {
  locking::Lock lock(mutex_);
  refusing_ = refusing;
}

}  // namespace caldermoss::platform

#pragma once

// A way back to the application for code installed on the builder before the application exists
// (window listeners, the command handler). It holds the application weakly: the application owns
// those callbacks, so a strong handle would keep it alive for ever.

#include <memory>
#include <mutex>
#include <optional>

#include "framework/app.hpp"

namespace caldermoss::app_link {

class AppLink {
 public:
  void attach(const platform::App& app) {
    std::lock_guard lock(mutex_);
    inner_ = app.inner();
  }
  // The application, once built and while it lives.
  std::optional<platform::App> get() const {
    std::lock_guard lock(mutex_);
    if (auto inner = inner_.lock())
      return platform::App(std::move(inner));
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<platform::detail::AppInner> inner_;
};

// Adds a plugin that attaches the returned link while the application is built.
inline std::shared_ptr<AppLink> install(platform::Builder& builder) {
  auto link = std::make_shared<AppLink>();
  builder.plugin(platform::Plugin{
      "caldermoss-app-link", [link](platform::App& app) -> std::expected<void, platform::Error> {
        link->attach(app);
        return {};
      }});
  return link;
}

}  // namespace caldermoss::app_link

#pragma once

// A way back to the application for code installed on the builder before the application exists
// (window listeners, the command handler). It holds the application weakly: the application owns
// those callbacks.

#include <memory>
#include <optional>

#include "framework/app.hpp"
#include "locking/locking.hpp"

namespace caldermoss::app_link {

class AppLink {
 public:
  void attach(const platform::App& app) {
    locking::Lock lock(mutex_);
    app_ = platform::WeakApp(app);
  }
  // The application, once built and while it lives.
  std::optional<platform::App> get() const {
    locking::Lock lock(mutex_);
    return app_.lock();
  }

 private:
  mutable locking::Mutex mutex_;
  platform::WeakApp app_ CALDERMOSS_GUARDED_BY(mutex_);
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

#include "previews/html/commands/setup.hpp"

#include <memory>

#include "framework/plugins.hpp"
#include "previews/html/policy/policy.hpp"
#include "previews/html/protocol/protocol.hpp"
#include "previews/html/registry/registry.hpp"

namespace caldermoss::html_previews::setup {

platform::Builder register_previews(platform::Builder builder, LinkDecision decide) {
  auto previews = std::make_shared<registry::HtmlPreviews>();
  builder.manage(previews);
  // Every load of the main page (the first, a reload, a navigation) starts without embedded
  // previews: frames that still show one cannot load it again.
  builder.on_page_load([previews](platform::Window& window, const platform::PageLoadEvent& event) {
    if (window.label() == policy::kMainLabel &&
        event.phase == platform::PageLoadEvent::Phase::started) {
      previews->clear_embedded();
    }
  });
  builder.register_uri_scheme(std::string(policy::kScheme),
                              [previews](platform::App&, const platform::SchemeRequest& request) {
                                return protocol::respond(*previews, request.webview_label, request);
                              });
  // Wherever the request comes from (a preview window, or a preview framed in the main
  // window), it never opens a web view of the application.
  builder.on_new_window(
      [decide = std::move(decide)](platform::App& app, platform::Window&, const std::string& url) {
        auto link = decide ? decide(url) : std::nullopt;
        if (!link)
          return;
        if (auto opener = app.state<platform::Opener>())
          (void)(*opener)->open_url(*link);
      });
  return builder;
}

}  // namespace caldermoss::html_previews::setup

/*
 * Lets a test act as the web page would: the constructor builds and starts the application, call()
 * finds a command by name in the binding table and runs it, and load() asks for a URL on behalf of
 * a named web view. Page events and opener requests come in through callbacks that append to two
 * lists under one mutex, and the accessors give copies taken under it. Events may arrive after the
 * action that caused them, so a test polls for them, or calls settle() before checking that
 * nothing came. The destructor ends the loop and joins its thread before the members go.
 */
#pragma once

// An application built with previews installed and its loop running on a thread of its own (so
// window events arrive), the preview commands called from any window, the events the main
// page received and the links the opener was asked to open.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "previews/html/commands/commands.hpp"
#include "previews/html/commands/setup.hpp"
#include "previews/html/registry/registry.hpp"
#include "shared/command_binding/binding.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::html_previews::testing {

// Ends in a slash so that a handle can be appended directly, and so that cutting off its length
// leaves the bare handle.
inline const std::string kScheme = "forvale-html-preview://localhost/";

class PreviewApp {
 public:
  // `prepare` adds what a test needs (a supervisor) before the application is built.
  explicit PreviewApp(std::function<void(platform::Builder&)> prepare = {}) {
    platform::Builder builder;
    // Keeps only the last argument, which is the link, and reports success without launching a
    // program.
    builder.plugin(platform::opener_plugin([this](std::vector<std::string> argv) {
      std::lock_guard lock(mutex_);
      opened_.push_back(argv.back());
      return std::expected<void, std::string>{};
    }));
    // The link check marks what it accepts with "#checked", so a test can tell that the opener was
    // given the check's result and not the URL as requested.
    builder = setup::register_previews(std::move(builder),
                                       [](std::string_view url) -> std::optional<std::string> {
                                         if (!url.starts_with("https://"))
                                           return std::nullopt;
                                         return std::string(url) + "#checked";
                                       });
    if (prepare)
      prepare(builder);
    auto context = generated_context::create_context();
    EXPECT_TRUE(context) << context.error().message;
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error().message;
    app_.emplace(std::move(*built));
    previews_ = *app_->state<registry::HtmlPreviews>();
    // Registered before the loop thread starts, so no event from the running loop can be missed.
    main().add_page_listener([this](std::string_view event, const nlohmann::ordered_json& p) {
      std::lock_guard lock(mutex_);
      // The payload is converted from ordered to plain json, so comparisons in tests don't depend
      // on the order of its keys.
      events_.push_back(nlohmann::json{{"event", event}, {"payload", p}});
    });
    // The thread holds its own copy of the App, so it doesn't read app_ while it runs.
    loop_ = std::jthread([app = *app_] { platform::run(app, {}); });
  }
  ~PreviewApp() {
    // The exit must come before the join, which would otherwise wait for a loop that nobody has
    // told to end.
    app_->exit(0);
    loop_.join();
  }

  platform::App& app() { return *app_; }
  registry::HtmlPreviews& previews() { return *previews_; }
  platform::Window main() { return *app_->get_webview_window("main"); }
  std::optional<platform::Window> window(const std::string& label) {
    return app_->get_webview_window(label);
  }

  // `from` fills both the window and the web view label, which is how a test poses as another
  // window. The resolver discards what it gets, because the reply is the return value.
  command_binding::Reply call(std::string_view command, const nlohmann::ordered_json& args,
                              std::string_view from = "main") {
    platform::InvokeMessage message;
    message.window_label = std::string(from);
    message.webview_label = std::string(from);
    message.command = std::string(command);
    message.payload = platform::Payload::json(args);
    command_binding::Call call(
        *app_, platform::Invoke{std::move(message),
                                platform::Resolver(std::string(command), [](bool, const auto&) {}),
                                {}});
    for (const auto& binding : commands::bindings()) {
      if (binding.name.value == command)
        return command_binding::run_now(binding, call);
    }
    ADD_FAILURE() << "no binding " << command;
    return command_binding::fail("no binding");
  }

  // What the web view of `label` gets for `url`.
  platform::Response load(const std::string& label, const std::string& url) {
    std::optional<platform::Response> got;
    EXPECT_TRUE(app_->load(label, url, [&](platform::Response r) { got = std::move(r); }));
    // Status 0 stands for no answer by the time load returned, so it can't pass for the 200 or 404
    // a test expects.
    return got.value_or(platform::Response{0, {}, {}});
  }
  static std::string body(const platform::Response& r) { return {r.body.begin(), r.body.end()}; }

  // Returns once everything posted to the main thread before it has run.
  void settle() {
    // Shared, not a local flag: if the wait below times out, the posted closure may still run
    // after this method has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    app_->run_on_main_thread([done] { *done = true; });
    EXPECT_TRUE(test_support::eventually([&] { return done->load(); }));
  }

  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  // Guards events_ and opened_, which callbacks fill while the test thread reads them.
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> opened_;
  // Empty until the constructor has built the application, since the App only exists after build()
  // succeeds.
  std::optional<platform::App> app_;
  std::shared_ptr<registry::HtmlPreviews> previews_;
  std::jthread loop_;
};

inline nlohmann::ordered_json viewport(unsigned width, unsigned height) {
  return {{"width", width}, {"height", height}};
}

}  // namespace caldermoss::html_previews::testing

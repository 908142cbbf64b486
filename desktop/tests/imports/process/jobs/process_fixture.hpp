/*
 * Builds the application and the scripted answers that the job tests run against, and reads back
 * what they sent. A test makes a reply with `ok`, `ack` or `refusal`, wraps it with `answer` for
 * one path, and gives the list to `routes` before its run. Afterwards `bodies` or `raw_bodies`
 * picks that path's requests out of the record. `make_app` stands outside the fixture class, so a
 * test without an agent service can use it too.
 */
#pragma once

// A supervisor over the development agent service with scripted routes, a processes root in a
// temporary directory, a native generation, and an application that holds the supervisor.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../../vault/project_secrets/sidecar_fixture.hpp"
#include "../grant/grant_fixture.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "imports/process/exchange/process_exchange.hpp"
#include "imports/source/selection/registry/source_registry.hpp"

namespace caldermoss::imports::process_fixture {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// With a null supervisor the application is built without managing one.
inline platform::App make_app(const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor) {
  auto context = generated_context::create_context();
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  if (supervisor)
    builder.manage(supervisor);
  auto built = builder.build(std::move(*context));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

class ProcessFixture : public caldermoss::testing::SidecarFixture {
 protected:
  std::filesystem::path root() const { return dir.path() / "processes"; }

  // Needs a supervisor that is already set, because its generation is read during this call.
  process_exchange::Connection connection(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return {supervisor, supervisor->generation(), &async_runtime::steady_clock(), limit};
  }

  // The status is 200 even when the body is a refusal, which says no through `ok` being false. A
  // test of a server error builds its route directly with another status.
  static Json answer(const char* path, Json body, int times = 1) {
    Json r = route("POST", path, 200, std::move(body));
    r["times"] = times;
    return r;
  }
  static Json ok(Json result) { return Json{{"ok", true}, {"result", std::move(result)}}; }
  // Both flags sit inside a successful result: `ack(true, false)` gives
  // `{"ok":true,"result":{"accepted":true,"current":false}}`, which is still no refusal.
  static Json ack(bool accepted = true, bool current = true) {
    return ok(Json{{"accepted", accepted}, {"current", current}});
  }
  static Json refusal(std::string message = "The imported command was not found.") {
    return Json{{"ok", false},
                {"error",
                 {{"code", "not_found"}, {"message", std::move(message)}, {"nextAction", "none"}}}};
  }

  // The bodies the agent service received on `path`, in order.
  std::vector<Json> bodies(std::string_view path) {
    std::vector<Json> out;
    for (const auto& request : received()) {
      // A recorded request without a path counts as having an empty one, so it is passed over and
      // does not throw.
      if (request.value("path", "") == path)
        out.push_back(Json::parse(request["body"].get<std::string>()));
    }
    return out;
  }
  // The raw bodies, for byte comparisons.
  std::vector<std::string> raw_bodies(std::string_view path) {
    // Parsing into `Json` would sort the keys and lose the spacing, so the text is kept as it was
    // received.
    std::vector<std::string> out;
    for (const auto& request : received()) {
      if (request.value("path", "") == path)
        out.push_back(request["body"].get<std::string>());
    }
    return out;
  }

  // The callback returns the same generation each time, the one the worker tests expect to find in
  // a claim's `nativeGeneration`.
  std::shared_ptr<source_registry::SourceSelections> selections =
      std::make_shared<source_registry::SourceSelections>(
          [] { return std::optional(grant_fixture::kNative); });
};

}  // namespace caldermoss::imports::process_fixture

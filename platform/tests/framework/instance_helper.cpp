// A tiny application for the single-instance tests: the first instance prints "ready", then
// prints each launch handed to it as one JSON line and exits after the first.
// INSTANCE_HELPER_WAIT_MS bounds its wait for another copy; with INSTANCE_HELPER_END_MS it prints
// "ended" once its loop has returned and stays that long before it exits, as a copy whose services
// take their time to end. With INSTANCE_HELPER_HAND_OVER_ONLY it only hands its launch over, as a
// request does. SIGTERM ends its loop.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "framework/framework.hpp"

using namespace caldermoss::platform;

namespace {

std::chrono::milliseconds from_env(const char* name, std::chrono::milliseconds otherwise) {
  const char* text = std::getenv(name);
  return text ? std::chrono::milliseconds(std::strtoul(text, nullptr, 10)) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  Context ctx;
  ctx.config.identifier = argc > 1 ? argv[1] : "com.example.caldermoss.instance";
  if (std::getenv("INSTANCE_HELPER_HAND_OVER_ONLY") != nullptr)
    claim_only_to_hand_over();
  Builder b;
  // SIGTERM asks it to quit, as it asks the application.
  b.exit_on_termination_signals();
  b.plugin(single_instance_plugin(
      [](App& app, std::vector<std::string> args, std::string cwd) {
        nlohmann::json line = {{"args", args}, {"cwd", cwd}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        app.exit(0);
        return true;
      },
      std::nullopt, from_env("INSTANCE_HELPER_WAIT_MS", kSingleInstanceWait)));
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  const int status = run(*app, [](App&, RunEvent& ev) {
    if (ev.kind() == RunEvent::Kind::ready) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  });
  if (const auto end = from_env("INSTANCE_HELPER_END_MS", {}); end.count() > 0) {
    std::printf("ended\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(end);
  }
  return status;
}

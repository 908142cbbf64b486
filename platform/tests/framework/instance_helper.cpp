// A tiny application for the single-instance tests: the first instance prints "ready", then
// prints each launch handed to it as one JSON line and exits after the first.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "framework/framework.hpp"

using namespace caldermoss::platform;

int main(int argc, char** argv) {
  Context ctx;
  ctx.config.identifier = argc > 1 ? argv[1] : "com.example.caldermoss.instance";
  Builder b;
  b.plugin(single_instance_plugin([](App& app, std::vector<std::string> args, std::string cwd) {
    nlohmann::json line = {{"args", args}, {"cwd", cwd}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    app.exit(0);
  }));
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  return run(*app, [](App&, RunEvent& ev) {
    if (ev.kind() == RunEvent::Kind::ready) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  });
}

// The utility's window with a stand-in for the core entry. Each call appends "<action>
// <app running>" to HOST_RECORD, waits (at most a minute) for the file HOST_GATE to exist, and
// returns HOST_OUTCOME: "1 " or "0 " and the sentence.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "process_start/process_start.hpp"
#include "window/window.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  using namespace caldermoss::utility;
  if (!caldermoss::process_start::begin())
    return 1;
  return window::start([](std::int32_t action, bool app_running) {
    std::ofstream(env("HOST_RECORD"), std::ios::app) << action << ' ' << app_running << '\n';
    const std::string gate = env("HOST_GATE");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    struct stat st {};
    while (!gate.empty() && ::stat(gate.c_str(), &st) != 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string outcome = env("HOST_OUTCOME");
    const std::string message = outcome.size() > 2 ? outcome.substr(2) : "";
    return window::outcome_of(message.data(), message.size(), outcome.starts_with("1") ? 1 : 0);
  });
}

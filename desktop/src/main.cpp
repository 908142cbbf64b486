// Process entry of `app`: a helper-process launch ends with its helper's status; every other
// launch is the desktop application.

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "digest/digest.hpp"
#include "shell/app/run.hpp"
#include "shell/helper_modes/helper_modes.hpp"
#include "wiping_allocator/wiping_allocator.hpp"

int main(int argc, char** argv) {
  // Before anything can reach OpenSSL, which takes an allocator only until its first allocation.
  caldermoss::wiping_allocator::install_openssl();

  std::vector<std::string_view> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);

  const auto helper = caldermoss::helper_modes::dispatch(args);
  if (helper.handled)
    std::_Exit(helper.status);
  // OpenSSL's own set-up (configuration, providers, the names of its algorithms) takes a few
  // milliseconds, and the first digest of the start, the agent service's binary check, would wait
  // for it. A digest of nothing does it beside the start of the application.
  const std::jthread openssl_setup([] { (void)caldermoss::digest::sha256(std::string_view{}); });
  return caldermoss::app::run();
}

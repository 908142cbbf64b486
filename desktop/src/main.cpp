// Process entry of `app`: a helper-process launch ends with its helper's status; every other
// launch is the desktop application.

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "digest/digest.hpp"
#include "lazy_library/sodium.hpp"
#include "process_start/process_start.hpp"
#include "secret/no_dump.hpp"
#include "shell/app/run.hpp"
#include "shell/helper_modes/helper_modes.hpp"
#include "threads/threads.hpp"
#include "wiping_allocator/wiping_allocator.hpp"

int main(int argc, char** argv) {
  // Before anything else, for the application and every helper started as it alike.
  if (!caldermoss::process_start::begin())
    return 1;
  caldermoss::secret::keep_out_of_core_dumps();
  // OpenSSL takes an allocator only until its first allocation. Where it is loaded on its first
  // call, that load hands ours over, and a helper child that never calls it never loads it;
  // where it is linked the ordinary way, this does, before anything can reach it.
  if (!caldermoss::wiping_allocator::openssl_loads_late())
    caldermoss::wiping_allocator::install_openssl();

  std::vector<std::string_view> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);

  const auto helper = caldermoss::helper_modes::dispatch(args);
  if (helper.handled)
    std::_Exit(helper.status);
  // Loading OpenSSL and its own set-up (configuration, providers, the names of its algorithms)
  // take a few milliseconds, and the first digest of the start, the agent service's binary check,
  // would wait for them. A digest of nothing does both beside the start of the application.
  // libsodium, which the runtime's signed manifest needs on every start, is loaded there too.
  // Without a thread for it (the user's process limit), the first call loads them instead.
  auto openssl_setup = caldermoss::threads::make([] {
    (void)caldermoss::digest::sha256(std::string_view{});
    caldermoss::lazy_library::preload(caldermoss::lazy_library::sodium);
  });
  return caldermoss::app::run();
}

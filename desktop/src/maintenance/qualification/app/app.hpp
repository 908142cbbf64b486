#pragma once

// Qualification inside the running application: the profile a qualification launch works on,
// the one quit command read from standard input, and the acknowledgement after the shutdown.

#include <expected>
#include <string>

#include "maintenance/plan/plan.hpp"
#include "maintenance/qualification/qualification.hpp"

namespace caldermoss::platform {
class App;
struct Context;
}  // namespace caldermoss::platform

namespace caldermoss::maintenance::qualification {

// The current profile for the context's bundle identifier, once the running executable and the
// data directory are proven to lie in a qualification root. From then on every lookup of the
// application's data and local-data directories yields the profile's data directory.
std::expected<plan::Profile, std::string> profile(platform::Context& context);

// Starts the thread that reads the quit command from standard input (`fd` in tests); returns at
// once. The command, read once, asks for the coordinated exit unless another hand-off is already
// waiting for the shutdown.
void listen(platform::App& app);
void listen(platform::App& app, int fd);

// One read of exactly the quit command's five bytes from `fd`: true only when they are it.
bool read_quit_command(int fd);

// After the shutdown: the acknowledgement in the application's data directory.
std::expected<void, std::string> acknowledge(platform::App& app, bool completed);

}  // namespace caldermoss::maintenance::qualification

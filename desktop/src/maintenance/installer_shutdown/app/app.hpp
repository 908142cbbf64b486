#pragma once

// The running application's side of the save-for-uninstall hand-off.

#include <span>
#include <string>

#include "maintenance/installer_shutdown/installer_shutdown.hpp"

namespace caldermoss::platform {
class App;
}

namespace caldermoss::maintenance::installer_shutdown {

// A second launch's arguments (argument 0 first), from the single-instance hand-over. True when
// they carry the save flag, whether or not the request was taken: a request is taken only with a
// valid token, its request file holding "save", no update installing and no other hand-off
// waiting, and then the application quits. A refused request gets no reply.
bool forward(platform::App& app, std::span<const std::string> args);

}  // namespace caldermoss::maintenance::installer_shutdown

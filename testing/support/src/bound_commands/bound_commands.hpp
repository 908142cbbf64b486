#pragma once

// A feature's command called as the page calls it, without a running application loop: the
// bindings take their parameters from the call and the body runs at once.

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::test_support {

// The reply of `command` from the window "main"; a test failure when `bindings` lacks it.
command_binding::Reply call_bound(const platform::App& app,
                                  std::span<const command_binding::Binding> bindings,
                                  std::string_view command, const nlohmann::ordered_json& args);

}  // namespace caldermoss::test_support

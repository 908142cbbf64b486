/*
 * Ties the sign-in command names to the functions that answer them and hands the list out as a
 * span over a compile-time constant, so no setup has to run first.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "providers/sign_in/provider_sign_in.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"

namespace caldermoss::provider_sign_in {
namespace {

using command_binding::bind;

// The names follow a function's parameters after the first one, the supervisor or the opener,
// which gets no name. For resize that is sessionId, cols, rows; swapping two names would swap the
// values.
constexpr std::array kBindings{
    bind<&get_provider_sign_in_status>("get_provider_sign_in_status"),
    bind<&sign_out_provider_account>("sign_out_provider_account", {"provider"}),
    bind<&open_provider_sign_in_docs>("open_provider_sign_in_docs", {"provider", "docsUrl"}),
    bind<&start_provider_sign_in_session>("start_provider_sign_in_session",
                                          {"provider", "cols", "rows", "method", "switchAccount"}),
    bind<&write_provider_sign_in_input>("write_provider_sign_in_input", {"sessionId", "data"}),
    bind<&resize_provider_sign_in_session>("resize_provider_sign_in_session",
                                           {"sessionId", "cols", "rows"}),
    bind<&stop_provider_sign_in_session>("stop_provider_sign_in_session", {"sessionId"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::provider_sign_in

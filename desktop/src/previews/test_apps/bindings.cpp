/*
 * Ties the phone test-app and signing set-up handlers to their command names in one constant
 * table, which bindings() hands out as a span. Each entry names the arguments a caller sends, in
 * the order the handler takes them.
 */
#include "previews/test_apps/bindings.hpp"

#include <array>

#include "agents/key_commands/bindings.hpp"
#include "previews/test_apps/signing_setup.hpp"
#include "previews/test_apps/test_apps.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "vault/project_secrets/commands/bindings.hpp"

namespace caldermoss::previews::test_apps {
namespace {

using command_binding::bind;
using command_binding::segment;

// The supervisor, vault and opener parameters of the handlers have no name here; only the caller's
// arguments do. sessionId is a plain name because signing_setup_path checks its form.
constexpr std::array kBindings{
    bind<&cancel_phone_test_app>("cancel_phone_test_app",
                                 {segment("projectId"), segment("previewId"), "platform"}),
    bind<&open_phone_test_app_build_page>("open_phone_test_app_build_page",
                                          {segment("projectId"), segment("previewId"), "platform"}),
    bind<&prepare_phone_test_app>("prepare_phone_test_app",
                                  {segment("projectId"), segment("previewId"), "platform"}),
    bind<&start_phone_signing_setup>("start_phone_signing_setup",
                                     {segment("projectId"), segment("previewId")}),
    bind<&update_phone_signing_setup>("update_phone_signing_setup", {"sessionId", "action"}),
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::previews::test_apps

/*
 * Maps the command names of this feature to their handler functions in a table built at compile
 * time, which the application reads through a span.
 */
#include "previews/mobile_qa/bindings.hpp"

#include <array>

#include "previews/mobile_qa/mobile_qa.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::mobile_qa {
namespace {

using command_binding::bind;
using command_binding::segment;

// The names follow the order of each handler's parameters after the supervisor. Ids that go into a
// request path are declared as segments, while platform is a plain name because PlatformArg checks
// its own value.
constexpr std::array kBindings{
    bind<&get_mobile_qa_screenshot>("get_mobile_qa_screenshot",
                                    {segment("runId"), segment("artifactId")}),
    bind<&get_native_preview>("get_native_preview", {segment("projectId")}),
    bind<&start_native_preview>("start_native_preview", {segment("projectId"), "platform"}),
    bind<&stop_native_preview>("stop_native_preview", {segment("projectId"), "platform"}),
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::mobile_qa

/*
 * Lists the import functions as page commands. The argument names cover only the values the page
 * sends; the supervisor and the dialogs are parameters without a name here.
 */
#include "product/personalization/import/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/personalization/import/import.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::personalization::import {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&discover_preference_sources>("discover_preference_sources", {"projectId"}),
    bind<&preview_preference_source>("preview_preference_source", {"sourceId"}),
    bind<&select_preference_file>("select_preference_file", {"provider"}),
    bind<&close_preference_preview>("close_preference_preview", {"previewId"}),
};

}  // namespace

// The span points into a constant with static storage, so callers may keep it.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::personalization::import

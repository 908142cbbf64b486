#pragma once

// The commands that open a request's pages in the browser.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl_provider_link {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_requests::hitl_provider_link

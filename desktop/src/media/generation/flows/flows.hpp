#pragma once

// The provider flows the application runs media attempts with, and the claim rules of the
// providers whose claims are judged by their own modules. Built above both the runner and the
// flows, which cannot know each other.

#include "media/generation/capability/capability.hpp"
#include "media/generation/runner/runner.hpp"

namespace caldermoss::media_generation::flows {

// Every flow against the outside services named by the build (and the test override).
runner::FlowTable production();
capability::DelegatedRules delegated_rules();

}  // namespace caldermoss::media_generation::flows

#pragma once

// How the project-creation and delivery records meet JSON: objects whose unknown members are
// skipped, each fault naming its whole path. Include from .cpp files only.

#include "json/record.hpp"

namespace caldermoss::project_creation::wire {

// The agent service may add members; only a duplicate (refused while parsing) or a wrong value
// fails.
inline constexpr json::record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

}  // namespace caldermoss::project_creation::wire

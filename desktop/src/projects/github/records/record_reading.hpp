#pragma once

// How the link's records are read: an object only, members they do not name skipped, each fault
// naming its whole path, enumerations by their exact names. For the sources of those records:
// it needs the whole JSON library.

#include <string_view>

#include "json/record.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::github_link::github {

inline constexpr json::record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

template <named_enum::NamedEnum E>
using Choice = json::record::Name<E, "not a known value">;

}  // namespace caldermoss::github_link::github

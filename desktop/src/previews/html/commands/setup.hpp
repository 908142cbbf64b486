#pragma once

// Installs previews on the application builder: the registry, the forgetting of embedded
// previews whenever the main page starts loading, the URI scheme, and where pages' requests for
// new windows go.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace caldermoss::html_previews::setup {

// Whether a link a page asked to open in a new window may be opened, and as what: the link to
// hand to the system's default handler, or nothing to drop it.
using LinkDecision = std::function<std::optional<std::string>(std::string_view url)>;

// A page's request for a new window never becomes a web view of the application: an allowed
// link goes to the opener, anything else is dropped.
platform::Builder register_previews(platform::Builder builder, LinkDecision decide);

}  // namespace caldermoss::html_previews::setup

#pragma once

// The application's own URI scheme for previews. Per preview it serves the shell page at
// "/<handle>" and the document at "/<handle>/document", from the registry and only to the web
// view the preview belongs to: the main window gets its embedded previews, a preview window its
// own preview, anyone else nothing. Refusals are empty responses; no text reaches the page.

#include <string_view>

#include "framework/app.hpp"
#include "previews/html/registry/registry.hpp"

namespace caldermoss::html_previews::protocol {

platform::Response respond(const registry::HtmlPreviews& previews, std::string_view webview_label,
                           const platform::SchemeRequest& request);

// The given status, "Cache-Control: no-store" and no body.
platform::Response empty(int status);

}  // namespace caldermoss::html_previews::protocol

/*
 * Each request passes a chain of checks, and the first one that fails ends it with a refusal. The
 * web view's label is turned into a mode first; that mode later decides whether a query is
 * tolerated, which registry lookup runs and which shell page is built. The snapshot is a copy with
 * its own share of the document, so the page can still be built once the entry is removed.
 */
#include "previews/html/protocol/protocol.hpp"

#include <optional>
#include <string>

#include "previews/html/embedded/embedded.hpp"
#include "previews/html/policy/policy.hpp"

namespace caldermoss::html_previews::protocol {
namespace {

enum class Mode { embedded, window };

// The path is a view into the parsed URL, so it must not outlive the request's string.
struct Target {
  std::string_view path;  // without query and fragment; "/" when empty
  bool has_query = false;
};

// The path and whether a query follows it, from "scheme://authority/path?query#fragment".
Target target_of(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos)
    url = url.substr(0, hash);
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    url.remove_prefix(sep + 3);
    auto path_start = url.find_first_of("/?");
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  Target target;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    target.has_query = true;
    url = url.substr(0, q);
  }
  target.path = url.empty() ? std::string_view("/") : url;
  return target;
}

platform::Response page(std::string body) {
  return platform::Response{200,
                            {{"Content-Type", "text/html; charset=utf-8"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Cache-Control", "no-store"},
                             {"Referrer-Policy", "no-referrer"},
                             {"Cross-Origin-Resource-Policy", "same-origin"}},
                            std::vector<std::uint8_t>(body.begin(), body.end())};
}

}  // namespace

platform::Response empty(int status) {
  return platform::Response{status, {{"Cache-Control", "no-store"}}, {}};
}

platform::Response respond(const registry::HtmlPreviews& previews, std::string_view webview_label,
                           const platform::SchemeRequest& request) {
  Mode mode;
  if (webview_label == policy::kMainLabel) {
    mode = Mode::embedded;
  } else if (webview_label.starts_with(policy::kWindowLabelPrefix)) {
    mode = Mode::window;
  } else {
    return empty(403);
  }
  if (request.method != "GET")
    return empty(404);
  const Target target = target_of(request.url);
  if (!target.path.starts_with('/'))
    return empty(404);
  std::string_view rest = target.path.substr(1);
  std::string_view handle = rest;
  bool document = false;
  // "/abc/document" gives handle "abc"; "/abc/" and "/abc/document/x" are refused, since the text
  // after the first slash must be exactly "document".
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash + 1) != "document")
      return empty(404);
    handle = rest.substr(0, slash);
    document = true;
  }
  if (!policy::valid_handle(handle))
    return empty(404);
  // An embedded document may be asked for with a query, which is ignored; no other address
  // takes one.
  if (target.has_query && !(document && mode == Mode::embedded))
    return empty(404);
  // Embedded previews share the main window's label, so the handle alone finds them; a preview
  // window must match by label and handle, which keeps it from reading another window's entry.
  std::optional<registry::Snapshot> snapshot = mode == Mode::embedded
                                                   ? previews.embedded_snapshot(handle)
                                                   : previews.snapshot_for(webview_label, handle);
  if (!snapshot)
    return empty(404);
  if (document)
    return page(*snapshot->document);
  if (mode == Mode::window)
    return page(policy::shell_document(snapshot->handle, snapshot->title, snapshot->scenario));
  return page(embedded::shell(snapshot->handle, snapshot->scenario));
}

}  // namespace caldermoss::html_previews::protocol

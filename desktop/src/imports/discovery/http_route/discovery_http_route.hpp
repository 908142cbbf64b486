#pragma once

// Route mentions in texts about a project: "app.get('/health')", "GET /api/users", "the /status
// endpoint". A plain web path there is no private file path, so its byte range is exempt from the
// path rule of the text check; a route-like mention of a private location, of credentials or of
// dot segments refuses the whole text.

#include <cstddef>
#include <string_view>
#include <vector>

#include "imports/discovery/http_route/pattern.hpp"

namespace caldermoss::imports::discovery_http_route {

using Spans = std::vector<ByteRange>;

// A route candidate: one captured text and where it starts in the whole text.
struct Candidate {
  std::string_view text;
  std::size_t start = 0;
};

// True when the text must be refused. Otherwise false, with the route's span appended when the
// candidate was a route at all.
bool add(Spans& spans, Candidate candidate, bool prose);

// True when `path` is acceptable as the path of a web route.
bool safe_path(std::string_view path);

// Runs the code and prose scans over `text`, appending spans in the order found. True when the
// text must be refused; the scan stops at the first refusal.
bool scan(std::string_view text, Spans& spans);

}  // namespace caldermoss::imports::discovery_http_route

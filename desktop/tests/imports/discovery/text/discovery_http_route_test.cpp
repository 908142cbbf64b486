/*
 * Tests the search for HTTP routes in free text and the check of a single web path. The scan()
 * helper calls route::scan and turns the offsets it fills in into strings, so cases can list the
 * routes they expect. A text has two outcomes: refused as a whole, or kept with a list of routes
 * that may be empty. The last test gives paths straight to safe_path, with no surrounding text and
 * no trimming.
 */
#include "imports/discovery/http_route/discovery_http_route.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace route = caldermoss::imports::discovery_http_route;

namespace {

struct Scanned {
  bool refused = false;
  std::vector<std::string> spans;
};

Scanned scan(std::string_view text) {
  route::Spans spans;
  Scanned out;
  // A true result means that the text is refused, not that a route was found.
  out.refused = route::scan(text, spans);
  // The end offset is one past the last character: "/api/users" in "GET /api/users," runs from 4
  // to 14, which leaves the comma out.
  for (const auto& [start, end] : spans)
    out.spans.emplace_back(text.substr(start, end - start));
  return out;
}

struct RouteCase {
  const char* text;
  bool refused;
  // Listed in the order the scan reports them, repeats included. It has no effect when refused is
  // true.
  std::vector<std::string> spans;
};

// GoogleTest finds this by argument type when it prints a parameter, so it must stay in the same
// namespace as RouteCase. Without it the cases would be shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << "\"" << c.text << (c.refused ? "\" refused" : "\" kept");
}

class RouteScan : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteScan, FindsAndJudgesRoutes) {
  const auto& c = GetParam();
  const auto got = scan(c.text);
  EXPECT_EQ(got.refused, c.refused) << c.text;
  // Spans are compared only for kept texts, so the empty lists in refused cases say nothing about
  // what the scan left behind.
  if (!c.refused) {
    EXPECT_EQ(got.spans, c.spans) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteScan,
    ::testing::Values(
        // Prose routes lose trailing punctuation; dot pieces are judged before that.
        RouteCase{"GET /api/users,", false, {"/api/users"}},
        RouteCase{"the route /api/items.", false, {"/api/items"}},
        RouteCase{"route /api/.", true, {}}, RouteCase{"GET /", false, {"/"}},
        RouteCase{"GET /var.log", false, {"/var.log"}},
        RouteCase{"GET /files/C:", false, {"/files/C"}},
        // Code routes keep their quoted path whole.
        RouteCase{"app.get('/health', handler)", false, {"/health"}},
        RouteCase{"if (req.url === '/login') {", false, {"/login"}},
        RouteCase{"if self.path != \"/x\":", false, {"/x"}},
        RouteCase{"router.post('/a\", h)", false, {}},
        // Method names are upper case only; endpoint words are not.
        RouteCase{"get /x", false, {}}, RouteCase{"Route /x", false, {"/x"}},
        RouteCase{"the /x Endpoint", false, {"/x"}},
        RouteCase{"the /health HTTP endpoint", false, {"/health"}},
        RouteCase{"GET api/users", false, {}},
        // A path found by two patterns is two spans.
        RouteCase{"GET /status endpoint", false, {"/status", "/status"}},
        // Private places, hidden pieces, key files and odd characters refuse the text.
        RouteCase{"GET /Users/me", true, {}}, RouteCase{"endpoint /etc", true, {}},
        RouteCase{"GET /var.", true, {}}, RouteCase{"GET /.well-known/x", true, {}},
        RouteCase{"GET /keys/id_ed25519.pub", true, {}},
        RouteCase{"GET /certs/server.PEM", true, {}}, RouteCase{"GET /a//b", true, {}},
        RouteCase{"GET /files/C:/x", true, {}}, RouteCase{"GET /search?q=1", true, {}},
        RouteCase{"endpoint ./build", true, {}}, RouteCase{"endpoint C:\\build", true, {}},
        RouteCase{"endpoint file:///srv", true, {}},
        // URL routes: only "[redacted]" user information, no password, query, fragment or %.
        RouteCase{"GET https://[redacted]@api.example.test/v1/items",
                  false,
                  {"https://[redacted]@api.example.test/v1/items"}},
        RouteCase{"GET https://api.example.test/v1", false, {"https://api.example.test/v1"}},
        RouteCase{"GET https://bob@api.example.test/v1", true, {}},
        RouteCase{"GET https://[redacted]:pw@api.example.test/v1", true, {}},
        RouteCase{"GET https://api.example.test/v1?x=1", true, {}},
        RouteCase{"GET https://api.example.test/v1#top", true, {}},
        RouteCase{"GET https://api.example.test/a%20b", true, {}},
        RouteCase{"GET https://api.example.test/home/x", true, {}},
        RouteCase{"GET https://api.example.test/.env", true, {}}));

TEST(SafePath, JudgesWebPaths) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"/", true},
      {"/api/v1/items", true},
      {"/static/app.js", true},
      {"/home", false},
      {"/HOME/x", false},
      {"/tmp;", false},
      {"/tmpfiles", true},
      {"", false},
      {"api", false},
      {"/a b", false},
      {"/a\u200bb", false},  // a format character
      {"/a=b", false},
      {"/a@b", false},
      {"/x/credentials.json", false},
      {"/x/id_rsa", false},
      {"/x/.git", false},
      {"/C:", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route::safe_path(c.path), c.safe) << c.path;
}

}  // namespace

/*
 * Scripts one HTTPS server to answer both the repository read under /repos/ and the reference
 * listing a Git client fetches first, and tells the recorded requests apart by that path prefix.
 * During the object's life an environment variable names a JSON file that gives this server as
 * both web and API host; the destructor puts the earlier value back. The variable belongs to the
 * whole process, so fakes that overlap must end in the reverse order of their making.
 */
#include "github_fixture/github_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace caldermoss::github_fixture {
namespace {

constexpr const char* kHostsVariable = "CALDERMOSS_TEST_GITHUB_HOSTS";

// The four hex digits count themselves as well: "# service=git-upload-pack\n" has 26 bytes, so its
// prefix is "001e". Four digits limit the payload to 65,531 bytes.
std::string pkt_line(std::string_view payload) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
  return std::string(length) + std::string(payload);
}

}  // namespace

GithubFake::GithubFake() {
  // The value is copied before setenv, which may invalidate the pointer. An unset variable leaves
  // previous_ empty, so the destructor can tell it from one set to an empty value.
  if (const char* before = std::getenv(kHostsVariable))
    previous_ = before;
  const auto file = dir_ / "github-hosts.json";
  test_support::write_file(file, nlohmann::json{{"webHost", host()}, {"apiHost", host()}}.dump());
  ::setenv(kHostsVariable, file.c_str(), 1);
}

GithubFake::~GithubFake() {
  if (previous_)
    ::setenv(kHostsVariable, previous_->c_str(), 1);
  else
    ::unsetenv(kHostsVariable);
}

std::string GithubFake::host() const {
  return https_.base_url().substr(std::string_view("https://").size());
}

std::string GithubFake::locator(std::string_view owner, std::string_view repository) const {
  return "https://" + host() + "/" + std::string(owner) + "/" + std::string(repository);
}

// The target is matched exactly, so the same path with a query string is not covered by this
// reply.
void GithubFake::repository(std::string_view owner, std::string_view repository, int status,
                            std::string body, std::map<std::string, std::string> headers) {
  https_.reply("GET", "/repos/" + std::string(owner) + "/" + std::string(repository), status,
               std::move(body), std::move(headers));
}

void GithubFake::references(std::string_view owner, std::string_view repository,
                            const std::vector<std::pair<std::string, std::string>>& refs) {
  // A version-0 advertisement, which every Git client understands whatever version it asked for.
  std::string body = pkt_line("# service=git-upload-pack\n") + "0000";
  // Capabilities follow a NUL on the first reference line only. The NUL needs an explicit length,
  // since a plain literal would end before it.
  bool first = true;
  for (const auto& [id, name] : refs) {
    std::string line = id + " " + name;
    if (first)
      line += std::string("\0", 1) + "multi_ack thin-pack side-band side-band-64k ofs-delta";
    first = false;
    body += pkt_line(line + "\n");
  }
  // With no reference to carry the capabilities, the protocol uses a zero id with the placeholder
  // name `capabilities^{}`.
  if (refs.empty())
    body += pkt_line(std::string(40, '0') + " capabilities^{}" + std::string("\0", 1) + "\n");
  body += "0000";
  test_support::ScriptedReply reply;
  reply.body = std::move(body);
  reply.content_type = "application/x-git-upload-pack-advertisement";
  // The listing answers only under the name with ".git" added, so a client using the URL from
  // locator() unchanged gets no scripted reply.
  https_.reply("GET",
               "/" + std::string(owner) + "/" + std::string(repository) +
                   ".git/info/refs?service=git-upload-pack",
               std::move(reply));
}

std::vector<test_support::RecordedRequest> GithubFake::rest_requests() const {
  std::vector<test_support::RecordedRequest> out;
  // requests() returns a copy, so moving its elements out leaves the fixture's record whole.
  for (auto& r : https_.requests()) {
    if (r.target.starts_with("/repos/"))
      out.push_back(std::move(r));
  }
  return out;
}

std::vector<test_support::RecordedRequest> GithubFake::git_requests() const {
  std::vector<test_support::RecordedRequest> out;
  for (auto& r : https_.requests()) {
    if (!r.target.starts_with("/repos/"))
      out.push_back(std::move(r));
  }
  return out;
}

// With no REST request recorded this is true, so a test should also check that one was made.
bool GithubFake::rest_requests_asked_for_the_api_version() const {
  for (const auto& r : rest_requests()) {
    // The header must occur exactly once. Recorded names sit in a plain multimap, so the lookup
    // depends on letter case.
    const auto range = r.headers.equal_range("X-GitHub-Api-Version");
    if (range.first == range.second || std::next(range.first) != range.second ||
        range.first->second != kApiVersion) {
      return false;
    }
  }
  return true;
}

std::string repository_json(std::string_view id, std::string_view owner, std::string_view name,
                            std::string_view default_branch, bool is_private,
                            std::optional<bool> push) {
  // The id is parsed as JSON: 42 becomes a number, text with its own quotes a string, and
  // malformed input throws.
  nlohmann::json body = {{"id", nlohmann::json::parse(std::string(id))},
                         {"name", name},
                         {"full_name", std::string(owner) + "/" + std::string(name)},
                         {"owner", {{"login", owner}, {"type", "User"}}},
                         {"private", is_private},
                         {"default_branch", default_branch}};
  // Without a value the whole permissions object is left out, which differs from a reply saying
  // push is false.
  if (push)
    body["permissions"] = {{"admin", false}, {"push", *push}, {"pull", true}};
  return body.dump();
}

}  // namespace caldermoss::github_fixture

#pragma once

// A local GitHub for the import's tests: its REST API (the repository read) and its smart-HTTP
// Git reference listing on one HTTPS fixture, with the hosts override of test builds pointed at it
// for as long as the fake lives.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "https_fixture/https_fixture.hpp"

namespace caldermoss::github_fixture {

class GithubFake {
 public:
  // The REST API version the fake serves; the application must ask for exactly this one.
  static constexpr std::string_view kApiVersion = "2026-03-10";

  GithubFake();
  ~GithubFake();
  GithubFake(const GithubFake&) = delete;
  GithubFake& operator=(const GithubFake&) = delete;

  // "127.0.0.1:<port>", both the web and the API host.
  std::string host() const;
  std::string locator(std::string_view owner, std::string_view repository) const;
  const std::filesystem::path& ca_file() const { return https_.ca_file(); }

  // The REST reply for /repos/<owner>/<repository>.
  void repository(std::string_view owner, std::string_view repository, int status, std::string body,
                  std::map<std::string, std::string> headers = {});
  // The refs Git lists for <owner>/<repository>.git: (id, full name) in order; a peeled tag is
  // given as its name followed by "^{}".
  void references(std::string_view owner, std::string_view repository,
                  const std::vector<std::pair<std::string, std::string>>& refs);

  std::vector<test_support::RecordedRequest> rest_requests() const;
  std::vector<test_support::RecordedRequest> git_requests() const;
  // Every REST request asked for kApiVersion.
  bool rest_requests_asked_for_the_api_version() const;

  test_support::HttpsFixture& https() { return https_; }

 private:
  test_support::HttpsFixture https_;
  test_support::TempDir dir_;
  std::optional<std::string> previous_;
};

// A REST repository reply.
std::string repository_json(std::string_view id, std::string_view owner, std::string_view name,
                            std::string_view default_branch, bool is_private,
                            std::optional<bool> push = std::nullopt);

}  // namespace caldermoss::github_fixture

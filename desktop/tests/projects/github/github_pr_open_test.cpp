// The addresses that may reach the browser: the checks of a GitHub address's parts, the
// repository page rebuilt from a status, and a saved pull-request address held against the
// project it belongs to.

#include "projects/github/pr_open/github_pr_open.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace caldermoss::github_link::github_pr_open {
namespace {

using github::GithubProjectMode;
using github::GithubProjectStatus;

// One row of the tables below: the text handed to a checker and whether it must pass. The loops
// print the text on failure, since the rows have no other label.
struct Named {
  std::string text;
  bool valid;
};

TEST(GithubAddressParts, OwnerRepositoryAndPullNumberRules) {
  // The length limit is pinned from both sides: 39 characters pass and 40 fail. A hyphen may stand
  // inside a name, even doubled, but not at either end. The last row is "été" in UTF-8, so bytes
  // outside ASCII are refused as well.
  const std::vector<Named> owners = {
      {"a", true},
      {std::string(39, 'o'), true},
      {"a--b", true},
      {"Octo-Cat9", true},
      {std::string(40, 'o'), false},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"a_b", false},
      {"a.b", false},
      {"a/b", false},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& [text, valid] : owners)
    EXPECT_EQ(valid_owner(text), valid) << "owner " << text;

  // Only the exact names "." and ".." are refused for their dots, because a URL parser would
  // resolve them as path segments; "..." and ".github" are ordinary names. 100 characters is the
  // longest name that passes.
  const std::vector<Named> repositories = {
      {".github", true},
      {"...", true},
      {"a.b-c_d", true},
      {std::string(100, 'r'), true},
      {".", false},
      {"..", false},
      {std::string(101, 'r'), false},
      {"", false},
      {"a b", false},
      {"a%20b", false},
  };
  for (const auto& [text, valid] : repositories)
    EXPECT_EQ(valid_repository(text), valid) << "repository " << text;

  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and the number one above
  // it must be refused rather than wrap to 0. Signs, spaces and leading zeros are refused too, so
  // a number has one spelling only.
  const std::vector<Named> numbers = {
      {"1", true},
      {"18446744073709551615", true},
      {"0", false},
      {"012", false},
      {"+1", false},
      {"-1", false},
      {"1 ", false},
      {"", false},
      {"18446744073709551616", false},
      {"99999999999999999999", false},
  };
  for (const auto& [text, valid] : numbers)
    EXPECT_EQ(valid_pull_number(text), valid) << "number " << text;
}

// A status that passes the checks in its default mode; tests then spoil one part of it. Its url
// points to another host on purpose: a result that copied url instead of being built from owner
// and repository would not match the expected github.com address.
GithubProjectStatus linked_status(GithubProjectMode mode = GithubProjectMode::connected) {
  GithubProjectStatus status;
  status.project_id = "p-1";
  status.project_name = "Project";
  status.mode = mode;
  status.owner = "Octo-Org";
  status.repository = "Site.io";
  status.url = "https://evil.example/elsewhere";
  return status;
}

TEST(RepositoryAddress, RebuiltFromOwnerAndNameOfALinkedProjectOnly) {
  // Connected and imported are the two modes that yield an address.
  EXPECT_EQ(validated_repository_url(linked_status(), "p-1").value(),
            "https://github.com/Octo-Org/Site.io");
  EXPECT_EQ(validated_repository_url(linked_status(GithubProjectMode::imported), "p-1").value(),
            "https://github.com/Octo-Org/Site.io");

  // Holds only when there is no address and the error is the generic sentence, so a refusal with
  // some other text fails as well. The status is taken by value, which leaves the caller's copy
  // untouched.
  auto refused = [](GithubProjectStatus status, std::string_view project_id = "p-1") {
    auto r = validated_repository_url(status, project_id);
    return !r && r.error() == kNoVerifiedRepositoryText;
  };
  for (auto mode :
       {GithubProjectMode::local, GithubProjectMode::pending, GithubProjectMode::legacy_remote})
    EXPECT_TRUE(refused(linked_status(mode)));
  EXPECT_TRUE(refused(linked_status(), "p-2"));
  // Each refusal below starts again from linked_status(), so exactly one part is wrong at a time
  // and no earlier fault can hide a later one.
  auto status = linked_status();
  status.owner.reset();
  EXPECT_TRUE(refused(status));
  status = linked_status();
  status.owner = "-org";
  EXPECT_TRUE(refused(status));
  status = linked_status();
  status.repository = "..";
  EXPECT_TRUE(refused(status));
}

// A row that gives only why and pr_url expects nothing in particular and must be refused with the
// generic sentence, which keeps the long list of bad addresses short.
struct PullRequestCase {
  const char* why;
  std::optional<std::string> pr_url;
  std::optional<std::string> expected_url = std::nullopt;
  std::string_view answer = kNoVerifiedPullRequestText;  // "" when the saved address opens
};

TEST(PullRequestAddress, OnlyTheProjectsOwnPullRequestAsTheParserWritesIt) {
  const std::string good = "https://github.com/Octo-Org/Site.io/pull/42";
  // The first four rows open: owner and repository are compared without regard to case, yet the
  // saved text comes back as it was written. In the fifth, good + "3" is .../pull/423, a
  // well-formed address of the same project that differs from the saved one, so the answer is the
  // changed sentence. The later rows are mostly spellings a URL parser would accept or tidy up,
  // such as an explicit port 443 or a host in capitals; they are refused because the saved text is
  // not already in the parser's form.
  const std::vector<PullRequestCase> cases = {
      {"as saved", good, std::nullopt, ""},
      {"the expected one", good, good, ""},
      {"owner and name differ in case only", "https://github.com/octo-org/SITE.IO/pull/7",
       std::nullopt, ""},
      {"largest number", "https://github.com/Octo-Org/Site.io/pull/18446744073709551615",
       std::nullopt, ""},
      {"changed since the page read it", good, good + "3", kPullRequestChangedText},
      {"an empty expected address is one too", good, "", kPullRequestChangedText},
      {"no address saved", std::nullopt},
      {"not a URL", "pull 42"},
      {"trailing slash", good + "/"},
      {"files view", good + "/files"},
      {"query", good + "?diff=split"},
      {"empty query", good + "?"},
      {"fragment", good + "#top"},
      {"plural", "https://github.com/Octo-Org/Site.io/pulls/42"},
      {"http", "http://github.com/Octo-Org/Site.io/pull/42"},
      {"explicit port", "https://github.com:443/Octo-Org/Site.io/pull/42"},
      {"other port", "https://github.com:8443/Octo-Org/Site.io/pull/42"},
      {"user", "https://me@github.com/Octo-Org/Site.io/pull/42"},
      {"user and password", "https://me:pw@github.com/Octo-Org/Site.io/pull/42"},
      {"other host", "https://gist.github.com/Octo-Org/Site.io/pull/42"},
      {"host in capitals", "https://GitHub.com/Octo-Org/Site.io/pull/42"},
      {"scheme in capitals", "HTTPS://github.com/Octo-Org/Site.io/pull/42"},
      {"dot segments", "https://github.com/Octo-Org/x/../Site.io/pull/42"},
      {"another repository", "https://github.com/Octo-Org/Other/pull/42"},
      {"another owner", "https://github.com/Someone/Site.io/pull/42"},
      {"leading zero", "https://github.com/Octo-Org/Site.io/pull/042"},
      {"number zero", "https://github.com/Octo-Org/Site.io/pull/0"},
      {"a tab the parser drops", "https://github.com/Octo-Org/Site.io/pull/4\t2"},
      // The generic sentence wins over the changed one for an address that is not verified.
      {"bad and unexpected", "https://github.com/Octo-Org/Site.io/pull/42/", good},
  };
  for (const auto& c : cases) {
    // The view points into the row, which outlives the call. It stays empty when no address was
    // saved, which is a different input from an empty string.
    std::optional<std::string_view> saved_url;
    if (c.pr_url)
      saved_url = *c.pr_url;
    auto r = validated_pull_request_url({"p-1", "t-1", saved_url}, linked_status(), "p-1", "t-1",
                                        c.expected_url);
    if (c.answer.empty()) {
      EXPECT_EQ(r.value_or("refused: " + r.error()), *c.pr_url) << c.why;
    } else {
      // The "opened " prefix makes an address that was wrongly accepted show up in the failure
      // message, and it can't equal either refusal sentence.
      EXPECT_EQ(r.has_value() ? "opened " + *r : r.error(), c.answer) << c.why;
    }
  }
}

TEST(PullRequestAddress, BelongsToTheRequestedProjectAndTask) {
  const std::string good = "https://github.com/Octo-Org/Site.io/pull/42";
  // Folds both outcomes into one string, so a case can be compared in one line. No expected
  // address is passed, which keeps the changed sentence out of this test.
  auto answer = [&](SavedPullRequest saved, const GithubProjectStatus& status) {
    auto r = validated_pull_request_url(saved, status, "p-1", "t-1", std::nullopt);
    return r ? *r : r.error();
  };
  // The matching case comes first: it shows that the refusals after it come from the one id, mode
  // or name that was altered, not from the address.
  EXPECT_EQ(answer({"p-1", "t-1", good}, linked_status()), good);
  EXPECT_EQ(answer({"p-2", "t-1", good}, linked_status()), kNoVerifiedPullRequestText);
  EXPECT_EQ(answer({"p-1", "t-2", good}, linked_status()), kNoVerifiedPullRequestText);
  // Here the saved record is right and the status belongs to another project, so the status id has
  // to be checked separately from the saved one.
  auto other = linked_status();
  other.project_id = "p-2";
  EXPECT_EQ(answer({"p-1", "t-1", good}, other), kNoVerifiedPullRequestText);
  for (auto mode :
       {GithubProjectMode::local, GithubProjectMode::pending, GithubProjectMode::legacy_remote})
    EXPECT_EQ(answer({"p-1", "t-1", good}, linked_status(mode)), kNoVerifiedPullRequestText);
  auto unnamed = linked_status();
  unnamed.repository.reset();
  EXPECT_EQ(answer({"p-1", "t-1", good}, unnamed), kNoVerifiedPullRequestText);
}

}  // namespace
}  // namespace caldermoss::github_link::github_pr_open

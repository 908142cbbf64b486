/*
 * Decides which GitHub addresses may be opened, working only on the records passed in. A
 * repository address is built afresh from the status's owner and name, while a pull-request
 * address is returned as saved once a chain of checks has passed. That chain compares ids,
 * requires a linked project, parses the address, matches its path with the status, and last
 * compares it with what the page expected.
 */
#include "projects/github/pr_open/github_pr_open.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "text/ascii.hpp"
#include "url/url.hpp"

namespace caldermoss::github_link::github_pr_open {

namespace {

using github::GithubProjectMode;

// Spelled-out ASCII ranges do not depend on the locale, and they turn away the bytes of non-ASCII
// characters.
constexpr bool letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Pending, local and legacy_remote projects do not count as linked, even if their status carries
// an owner and a repository.
bool linked(const github::GithubProjectStatus& status) {
  return status.mode == GithubProjectMode::connected || status.mode == GithubProjectMode::imported;
}

// The path must not be empty, because its first character is dropped unchecked; `verified` tests
// for the "/" beforehand. "/a/b/pull/7" gives four segments, and a trailing "/" adds an empty
// fifth, which fails the count there. The segments are views into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      return segments;
    path.remove_prefix(slash + 1);
  }
}

// Steps up to the serialisation check; the comparison with what the page expected comes after.
bool verified(const SavedPullRequest& saved, const github::GithubProjectStatus& status,
              std::string_view project_id, std::string_view task_id) {
  if (saved.project_id != project_id || saved.task_id != task_id || status.project_id != project_id)
    return false;
  // Owner, repository and address are dereferenced further down, so their presence has to be
  // settled here.
  if (!linked(status) || !status.owner || !status.repository || !saved.pr_url)
    return false;
  const std::string_view saved_url = *saved.pr_url;
  auto parsed = url::parse(saved_url);
  if (!parsed)
    return false;
  if (parsed->scheme != "https" || parsed->host != kGithubWebHost || parsed->port ||
      !parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
      !parsed->path.starts_with('/'))
    return false;
  const auto segments = split_path(parsed->path);
  if (segments.size() != 4 || !valid_owner(segments[0]) || !valid_repository(segments[1]) ||
      segments[2] != "pull" || !valid_pull_number(segments[3]))
    return false;
  // Case is ignored because GitHub treats owner and repository names that way.
  if (!text::ascii_iequals(segments[0], *status.owner) ||
      !text::ascii_iequals(segments[1], *status.repository))
    return false;
  // An address the parser would rewrite is not the one that was saved.
  return url::serialize(*parsed) == saved_url;
}

}  // namespace

bool valid_owner(std::string_view text) {
  if (text.empty() || text.size() > 39 || text.front() == '-' || text.back() == '-')
    return false;
  for (const char c : text) {
    if (!letter_or_digit(c) && c != '-')
      return false;
  }
  return true;
}

bool valid_repository(std::string_view text) {
  if (text.empty() || text.size() > 100 || text == "." || text == "..")
    return false;
  for (const char c : text) {
    if (!letter_or_digit(c) && c != '-' && c != '.' && c != '_')
      return false;
  }
  return true;
}

bool valid_pull_number(std::string_view text) {
  if (text.empty() || text.front() == '0')
    return false;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 reaches exactly the 64-bit maximum and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  return value != 0;
}

std::expected<std::string, std::string> validated_repository_url(
    const github::GithubProjectStatus& status, std::string_view project_id) {
  if (status.project_id != project_id || !linked(status) || !status.owner ||
      !valid_owner(*status.owner) || !status.repository || !valid_repository(*status.repository))
    return std::unexpected(std::string(kNoVerifiedRepositoryText));
  std::string address = "https://";
  address += kGithubWebHost;
  address += '/';
  address += *status.owner;
  address += '/';
  address += *status.repository;
  return address;
}

std::expected<std::string, std::string> validated_pull_request_url(
    const SavedPullRequest& saved, const github::GithubProjectStatus& status,
    std::string_view project_id, std::string_view task_id,
    const std::optional<std::string>& expected_url) {
  if (!verified(saved, status, project_id, task_id))
    return std::unexpected(std::string(kNoVerifiedPullRequestText));
  // Compared byte for byte, unlike the owner and name above; without an expected address this step
  // is skipped.
  if (expected_url && *expected_url != *saved.pr_url)
    return std::unexpected(std::string(kPullRequestChangedText));
  return std::string(*saved.pr_url);
}

}  // namespace caldermoss::github_link::github_pr_open

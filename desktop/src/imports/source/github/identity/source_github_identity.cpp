/*
 * Turns texts into a checked locator and a checked identity. GithubLocator::parse accepts one
 * strict lower-case form, and from_api reads GitHub's JSON reply and accepts it only if it
 * describes the repository that locator names. Both hold names to the same length limit and
 * metadata check, but an identity keeps GitHub's capitals, so the comparisons ignore ASCII case.
 * The web host is looked up on each use, so locators and public identities follow the current host
 * setting.
 */
#include "imports/source/github/identity/source_github_identity.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "imports/source/git/metadata/source_metadata.hpp"
#include "imports/source/github/hosts/source_github_hosts.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"

namespace caldermoss::imports::source_github_identity {
namespace {

using Kind = SourceFault::Kind;

bool lower_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool letter_digit(char c) {
  return lower_digit(c) || (c >= 'A' && c <= 'Z');
}

// An empty name fails here, before all_of, which would accept it.
template <class Allowed>
bool name_of(std::string_view text, Allowed allowed) {
  return !text.empty() && text.size() <= kNameMaxBytes &&
         std::all_of(text.begin(), text.end(), allowed);
}

std::string locator_prefix() {
  return "https://" + source_github_hosts::current().web_host + "/";
}

namespace record = json::record;

// GitHub's reply carries much more than these; the rest is left unread.
constexpr record::Options kApiReply{.unknown = json::UnknownMembers::ignore, .array_form = false};

struct ApiOwner {
  std::string login;
};
struct ApiPermissions {
  std::optional<bool> push;
};
struct ApiRepository {
  std::uint64_t id = 0;
  std::string name;
  ApiOwner owner;
  bool is_private = false;
  std::optional<ApiPermissions> permissions;
  std::string default_branch;
};

constexpr auto kApiOwner =
    record::fields<ApiOwner>(kApiReply, record::required<record::Text>("login", &ApiOwner::login));
// Both "permissions" and its "push" may be absent; the push permission then becomes unknown
// instead of the reply being refused.
constexpr auto kApiPermissions = record::fields<ApiPermissions>(
    kApiReply, record::optional<record::Bool>("push", &ApiPermissions::push));
constexpr auto kApiRepository = record::fields<ApiRepository>(
    kApiReply, record::required<record::U64>("id", &ApiRepository::id),
    record::required<record::Text>("name", &ApiRepository::name),
    record::required<record::Of<kApiOwner>>("owner", &ApiRepository::owner),
    record::required<record::Bool>("private", &ApiRepository::is_private),
    record::optional<record::Of<kApiPermissions>>("permissions", &ApiRepository::permissions),
    record::required<record::Text>("default_branch", &ApiRepository::default_branch));

// Unknown members are skipped, but a repeated one is an error, so a reply with two "id" members is
// never settled by picking one.
std::expected<ApiRepository, json::ReadError> read_api(std::string_view body) {
  const json::ReadOptions options{.max_bytes = kApiReplyMaxBytes,
                                  .unknown_members = json::UnknownMembers::ignore,
                                  .duplicate_members = json::DuplicateMembers::reject};
  CALDERMOSS_TRY(value, json::parse(body, options));
  return record::read(kApiRepository, value);
}

}  // namespace

std::expected<GithubLocator, SourceFault> GithubLocator::parse(std::string_view text) {
  const auto refused = std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  const auto prefix = locator_prefix();
  if (!text.starts_with(prefix) || text.size() > kLocatorMaxBytes)
    return refused;
  const auto rest = text.substr(prefix.size());
  // Splits at the first slash only. In "octo/tools/issues" the repository part becomes
  // "tools/issues", whose slash fails the character test; a trailing slash is refused the same
  // way.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return refused;
  const auto owner = rest.substr(0, slash);
  const auto repository = rest.substr(slash + 1);
  // The names ".", ".." and ".git" consist of allowed characters but have a special meaning in
  // paths, so they are refused by name.
  if (!name_of(owner, [](char c) { return lower_digit(c) || c == '-'; }) ||
      !name_of(repository,
               [](char c) { return lower_digit(c) || c == '-' || c == '.' || c == '_'; }) ||
      repository == "." || repository == ".." || repository == ".git" ||
      !source_metadata::safe(owner) || !source_metadata::safe(repository)) {
    return refused;
  }
  return GithubLocator{std::string(text), std::string(owner), std::string(repository)};
}

// Catches parts that were changed apart from the text, and a text whose host is no longer the
// current web host.
bool GithubLocator::valid() const {
  auto again = parse(text);
  return again && *again == *this;
}

std::expected<GithubIdentity, SourceFault> GithubIdentity::from_api(std::string_view body,
                                                                    const GithubLocator& locator,
                                                                    bool authenticated) {
  // Checked ahead of the parser, whose own size error would come out as EvidenceIncomplete instead
  // of LimitExceeded.
  if (body.size() > kApiReplyMaxBytes)
    return std::unexpected(SourceFault(Kind::LimitExceeded));
  auto api = read_api(body);
  if (!api)
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  GithubIdentity identity;
  identity.repository_id = std::to_string(api->id);
  identity.owner = std::move(api->owner.login);
  identity.name = std::move(api->name);
  identity.default_branch = std::move(api->default_branch);
  identity.is_private = api->is_private;
  const std::optional<bool> push = api->permissions ? api->permissions->push : std::nullopt;
  // Without a token the reply says nothing about the user, so the result is unknown whatever
  // "push" holds.
  identity.push = !authenticated || !push ? PushPermission::unknown
                  : *push                 ? PushPermission::yes
                                          : PushPermission::no;
  // The locator is already lower-case, so only GitHub's spelling is lowered: "Octo-Org" matches
  // "octo-org". An anonymous reply that calls the repository private contradicts itself and is
  // refused.
  if (!identity.valid() || text::ascii_lower(identity.owner) != locator.owner ||
      text::ascii_lower(identity.name) != locator.repository ||
      (!authenticated && identity.is_private)) {
    return std::unexpected(SourceFault(Kind::GithubAccessDenied));
  }
  return identity;
}

bool GithubIdentity::valid() const {
  // The id must fit an unsigned 64-bit number, whose largest value has 20 digits. Two texts of
  // equal length compare as their numbers do, so 20-digit ids can be checked as strings. An id of
  // 0 fails on its leading zero.
  const bool id_ok = !repository_id.empty() && repository_id.size() <= 20 &&
                     repository_id.front() != '0' &&
                     std::all_of(repository_id.begin(), repository_id.end(),
                                 [](char c) { return c >= '0' && c <= '9'; }) &&
                     (repository_id.size() < 20 || repository_id <= "18446744073709551615");
  return id_ok && name_of(owner, [](char c) { return letter_digit(c) || c == '-'; }) &&
         name_of(name,
                 [](char c) { return letter_digit(c) || c == '-' || c == '.' || c == '_'; }) &&
         source_metadata::safe(owner) && source_metadata::safe(name) &&
         source_review_input::git_ref(default_branch);
}

// Default branch, visibility and push permission are left out, so a change in those still counts
// as the same repository; operator== compares them too.
bool GithubIdentity::same_repository(const GithubIdentity& other) const {
  return repository_id == other.repository_id && text::ascii_iequals(owner, other.owner) &&
         text::ascii_iequals(name, other.name);
}

// Leaves out visibility and push permission, and takes the host from the current setting, since an
// identity does not store one.
source_review_input::RepositoryIdentity GithubIdentity::public_identity() const {
  return {source_github_hosts::current().web_host, repository_id, owner, name, default_branch};
}

}  // namespace caldermoss::imports::source_github_identity

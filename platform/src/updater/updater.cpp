/*
 * Decides whether a release document offers a newer version and, if so, produces the Update that
 * can be verified and installed. Updater::build validates the settings once, so restore can rely
 * on them and has just the document left to doubt. restore picks the entry for the configured
 * target, orders the versions and copies what is needed into an Update, which then works without
 * its Updater. Version parsing works on views into the caller's text and reports bad input as an
 * empty optional.
 */
#include "updater/updater.hpp"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "updater/minisign.hpp"

namespace caldermoss::platform::updater {
namespace {

// `pre` holds views into the parsed text, so a Version must not outlive that text. It is empty for
// a plain release.
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

std::optional<unsigned long long> number(std::string_view text) {
  // At most 18 digits, so the sum below cannot overflow. "0" is accepted, "01" is not.
  if (text.empty() || (text.size() > 1 && text.front() == '0') || text.size() > 18)
    return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

// Gives at least one piece, and keeps empty ones for the caller to refuse: "1..2" gives "1", ""
// and "2".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse(std::string_view text) {
  // Build metadata does not order versions.
  text = text.substr(0, text.find('+'));
  // Searched after the build metadata is cut off, so a dash in there does not start a pre-release.
  // "1.4.0-rc.1+b-7" has the core 1, 4, 0 and the pre-release "rc", "1".
  const auto dash = text.find('-');
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3)
    return std::nullopt;
  Version v;
  const auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c)
    return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (dash != std::string_view::npos) {
    // "1.4.0-" gives one empty identifier here and so does not parse.
    v.pre = split(text.substr(dash + 1), '.');
    for (auto part : v.pre)
      if (part.empty())
        return std::nullopt;
  }
  return v;
}

// Numbers compare by value, so "2" sorts before "10"; other identifiers compare byte by byte.
int compare_identifier(std::string_view a, std::string_view b) {
  const auto na = number(a), nb = number(b);
  if (na && nb)
    return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na != nb && (na || nb))
    return na ? -1 : 1;  // numeric identifiers sort first
  return a < b ? -1 : (a > b ? 1 : 0);
}

Error document_error(std::string detail) {
  return Error{ErrorKind::document_invalid, std::move(detail)};
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse(a), y = parse(b);
  if (!x || !y)
    return std::nullopt;
  // The first differing part decides: 1.10.0 against 1.9.3 gives 1, because 10 is above 9.
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}})
    if (p != q)
      return p < q ? -1 : 1;
  // A pre-release sorts before its release.
  if (x->pre.empty() || y->pre.empty())
    return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i)
    if (const int c = compare_identifier(x->pre[i], y->pre[i]); c != 0)
      return c;
  // With equal leading identifiers the shorter list sorts first: 1.0.0-rc comes before 1.0.0-rc.1.
  return x->pre.size() == y->pre.size() ? 0 : (x->pre.size() < y->pre.size() ? -1 : 1);
}

std::filesystem::path installation_root() {
#ifdef CALDERMOSS_UPDATER_TEST_OVERRIDE
  if (const char* root = std::getenv(std::string(kInstallationRootVariable).c_str());
      root != nullptr && *root != '\0')
    return root;
#endif
  // The link names the running binary: "/opt/Foo.app/bin/app" gives "/opt/Foo.app". On failure the
  // path is empty, which Update::install refuses as not absolute.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  return self.parent_path().parent_path();
}

std::expected<Updater, Error> Updater::build(Settings settings) {
  // Checked here so that a bad key shows up at construction rather than at the first verification.
  if (!minisign::key_decodes(settings.public_key))
    return std::unexpected(Error{ErrorKind::key_invalid, "the updater key does not decode"});
  if (!settings.endpoint.starts_with("https://") || settings.endpoint.size() <= 8)
    return std::unexpected(document_error("the endpoint is not an https address"));
  // With the running version known to parse, a failed comparison in restore can be blamed on the
  // document.
  if (settings.target.empty() || !parse(settings.current_version))
    return std::unexpected(document_error("no target or running version"));
  return Updater(std::move(settings));
}

std::expected<std::optional<Update>, Error> Updater::restore(
    std::string_view release_document) const {
  // The false turns exceptions off: malformed text gives a discarded value instead.
  const auto doc = nlohmann::json::parse(release_document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(document_error("the release document is not a JSON object"));
  const auto version = doc.find("version");
  const auto platforms = doc.find("platforms");
  if (version == doc.end() || !version->is_string() || platforms == doc.end() ||
      !platforms->is_object())
    return std::unexpected(document_error("the release document lacks its version or platforms"));
  const auto entry = platforms->find(settings_.target);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(document_error("the release document has no entry for this target"));
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string())
    return std::unexpected(document_error("the target entry lacks its url or signature"));
  const auto order = compare_versions(version->get<std::string>(), settings_.current_version);
  if (!order)
    return std::unexpected(document_error("the version does not read"));
  // An equal or older version is a normal outcome, returned as an empty optional rather than an
  // error.
  if (*order <= 0)
    return std::optional<Update>();
  Update update;
  update.version_ = version->get<std::string>();
  update.current_version_ = settings_.current_version;
  update.target_ = settings_.target;
  update.download_url_ = url->get<std::string>();
  update.signature_ = signature->get<std::string>();
  update.public_key_ = settings_.public_key;
  update.installation_root_ = settings_.installation_root;
  return std::optional<Update>(std::move(update));
}

std::expected<void, Error> Update::verify(std::span<const std::byte> bytes) const {
  // The version is passed as the expected trusted comment, so an archive signed for another
  // version is refused even under the right key.
  return minisign::verify(public_key_, signature_, bytes, version_);
}

}  // namespace caldermoss::platform::updater

/*
 * Reads, writes and judges preview drafts, the proposals for how a project can be run or opened.
 * The field table handles the shape, with the Docker description kept as JSON text inside the
 * struct, and valid() handles limits and combinations. What the Docker text says is judged by a
 * function the caller supplies. Reading does not call valid().
 */
#include "imports/discovery/support_types/discovery_support_types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "imports/discovery/support_types/record_reading.hpp"
#include "imports/discovery/text/discovery_text.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "secret_vault/environment_name.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace caldermoss::imports::discovery_support_types {
namespace {

using discovery_text::field_text;
using record::Read;

bool plain_address(std::string_view address) {
  auto parsed = url::parse(address);
  // The parser reports an empty query or fragment as present, which is what is refused here.
  return parsed && !parsed->host.empty() && parsed->username.empty() && parsed->password.empty() &&
         !parsed->query && !parsed->fragment;
}

bool web_path(const std::optional<std::string>& path) {
  // A missing path is fine, and the length is counted in bytes.
  return !path ||
         (path->size() <= 500 && text::is_valid_utf8(*path) && !text::contains_control(*path));
}

// The Docker description: an object, kept whole as its compact text.
struct DockerText {
  using type = std::string;
  // Only an object is accepted, so a string or an array gives a wrong_type error at the given
  // path. The value is then turned back into text, which means the spacing of the input is not
  // kept.
  static Read<std::string> read(const json::Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type, "expected an object",
                                             std::string(path)});
    auto text = json::write(v);
    if (!text)
      return std::unexpected(json::ReadError::invalid(std::string(path), text.error().message));
    return *std::move(text);
  }
  static void write(const std::string& text, json::Value& out) {
    // Text that does not parse is written as an empty object, so writing has no failure to report.
    // Text that came from read() was produced by the JSON writer.
    out = json::parse(text).value_or(json::Value::object());
  }
};

using json::record::nullable;
using json::record::optional;
using json::record::required;
using json::record::Text;
using json::record::Texts;

// The address and the Docker description may be left out or be null; the rest is written null.
constexpr auto kPreviewDraft = json::record::fields<PreviewDraft>(
    record::kRecord, required<Text>("draftId", &PreviewDraft::draft_id),
    required<Text>("displayName", &PreviewDraft::display_name),
    required<json::record::Name<PreviewKind, "not one of the accepted names">>("kind",
                                                                               &PreviewDraft::kind),
    nullable<json::record::Int<std::uint16_t>>("port", &PreviewDraft::port),
    optional<Text>("externalUrl", &PreviewDraft::external_url),
    optional<DockerText>("docker", &PreviewDraft::docker),
    required<Text>("workingDirectory", &PreviewDraft::working_directory),
    required<Texts>("setupCommands", &PreviewDraft::setup_commands),
    nullable<Text>("startCommand", &PreviewDraft::start_command),
    nullable<Text>("healthCheckPath", &PreviewDraft::health_check_path),
    nullable<Text>("basePath", &PreviewDraft::base_path),
    required<Texts>("dependsOn", &PreviewDraft::depends_on),
    required<Texts>("requiredKeyNames", &PreviewDraft::required_key_names));

template <class F>
bool all_of(const std::vector<std::string>& entries, F&& check) {
  return std::all_of(entries.begin(), entries.end(), std::forward<F>(check));
}

}  // namespace

bool PreviewDraft::valid(DockerCheck docker_check) const {
  if (!discovery_text::slug(draft_id))
    return false;
  if (docker) {
    // Without a check the description cannot be judged, so the draft is refused instead of let
    // through. The check also gets the required key names, so it can compare them with the
    // description.
    if (docker_check == nullptr || !docker_check(*docker, required_key_names))
      return false;
    // Docker excludes the other ways to run a project: no external address, no start or setup
    // commands, and the directory must be ".". Port, health check path and base path may still be
    // set.
    if (external_url || start_command || !setup_commands.empty() || working_directory != ".")
      return false;
  }
  if (!field_text(display_name, 80))
    return false;
  if (external_url && !plain_address(*external_url))
    return false;
  // Accepts 1024 to 65535; the upper end comes from the 16-bit type. No port at all is fine too.
  if (port && *port < 1024)
    return false;
  if (start_command && !field_text(*start_command, 500))
    return false;
  // The project root "." is let through by itself, and any other directory has to be a portable
  // path.
  if (working_directory != "." && !source_manifest::portable_path(working_directory))
    return false;
  if (setup_commands.size() > 10 ||
      !all_of(setup_commands, [](const std::string& c) { return field_text(c, 500); })) {
    return false;
  }
  if (!web_path(health_check_path) || !web_path(base_path))
    return false;
  // The length here is in UTF-16 units, not bytes: a character outside the basic plane counts as
  // two, so 32 of them reach the limit of 64.
  if (depends_on.size() > 20 || !all_of(depends_on, [](const std::string& d) {
        return discovery_text::utf16_length(d) <= 64;
      })) {
    return false;
  }
  // Draft keys follow the same naming rule as environment findings, with at most 100 of them; an
  // empty list passes.
  return required_key_names.size() <= 100 && all_of(required_key_names, [](const std::string& k) {
           return secret_vault::is_environment_name(k);
         });
}

// The analysis table calls this for each element of previewDrafts, and the path lets an error
// point to the draft concerned.
Read<PreviewDraft> read_preview_draft(const json::Value& value, std::string_view path) {
  return json::record::read_at(kPreviewDraft, value, path);
}

void write_preview_draft(const PreviewDraft& draft, json::Value& out) {
  json::record::write(kPreviewDraft, draft, out);
}

}  // namespace caldermoss::imports::discovery_support_types

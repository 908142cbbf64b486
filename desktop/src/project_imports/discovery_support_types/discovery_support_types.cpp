/*
 * Checks, reads and writes the draft of a preview. Its `docker` part travels as JSON text: the
 * reader turns the object into text, `valid` hands that text to the check its caller supplies, and
 * the writer parses it back into an object. The reader settles presence and types, and the limits
 * wait for `valid`, so a draft that has just been read is not yet checked.
 */
#include "project_imports/discovery_support_types/discovery_support_types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "project_imports/discovery_support_types/record_reading.hpp"
#include "project_imports/discovery_text/discovery_text.hpp"
#include "project_imports/source_manifest/source_manifest.hpp"
#include "secret_vault/environment_name.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace caldermoss::project_imports::discovery_support_types {
namespace {

using discovery_text::field_text;
using record::Read;

// The address must parse and name a host, and it may not carry a user name or password.
bool plain_address(std::string_view address) {
  auto parsed = url::parse(address);
  // The parser reports an empty query or fragment as present, which is what is refused here.
  return parsed && !parsed->host.empty() && parsed->username.empty() && parsed->password.empty() &&
         !parsed->query && !parsed->fragment;
}

// An absent path passes, and so does an empty one. The limit counts bytes, so 250 two-byte
// characters fill it.
bool web_path(const std::optional<std::string>& path) {
  return !path ||
         (path->size() <= 500 && text::is_valid_utf8(*path) && !text::contains_control(*path));
}

template <class F>
bool all_of(const std::vector<std::string>& entries, F&& check) {
  return std::all_of(entries.begin(), entries.end(), std::forward<F>(check));
}

}  // namespace

// Absent optional fields pass their own checks, but a `docker` part rules out several other
// fields. The checks below that block apply to both kinds of draft.
bool PreviewDraft::valid(DockerCheck docker_check) const {
  if (!discovery_text::slug(draft_id))
    return false;
  if (docker) {
    // Null is tested before the call, so a draft with a `docker` part is refused when no check is
    // given. The check also gets the required key names, which are themselves tested only at the
    // end of this method, so it can meet names that are not valid yet.
    if (docker_check == nullptr || !docker_check(*docker, required_key_names))
      return false;
    // With a `docker` part, the draft may not also give an address or commands of its own, and the
    // working directory has to stay at ".".
    if (external_url || start_command || !setup_commands.empty() || working_directory != ".")
      return false;
  }
  if (!field_text(display_name, 80))
    return false;
  if (external_url && !plain_address(*external_url))
    return false;
  // 1023 is refused and 1024 passes. The upper end needs no test, as the port is read as a 16-bit
  // number and so stops at 65535.
  if (port && *port < 1024)
    return false;
  if (start_command && !field_text(*start_command, 500))
    return false;
  // "." is accepted before `portable_path` is asked, so the default directory does not depend on
  // that function's rules.
  if (working_directory != "." && !source_manifest::portable_path(working_directory))
    return false;
  if (setup_commands.size() > 10 ||
      !all_of(setup_commands, [](const std::string& c) { return field_text(c, 500); })) {
    return false;
  }
  if (!web_path(health_check_path) || !web_path(base_path))
    return false;
  // Counted in UTF-16 units and not bytes: a character outside the basic plane takes two, so 32 of
  // them reach the limit of 64.
  if (depends_on.size() > 20 || !all_of(depends_on, [](const std::string& d) {
        return discovery_text::utf16_length(d) <= 64;
      })) {
    return false;
  }
  return required_key_names.size() <= 100 && all_of(required_key_names, [](const std::string& k) {
           return secret_vault::is_environment_name(k);
         });
}

// Members read with `nullable` have to be present even when null; `externalUrl` and `docker` are
// the ones that may be left out.
Read<PreviewDraft> read_preview_draft(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(value, path));
  const auto string = [](const json::Value& v, std::string_view p) {
    return json::as_string(v, p);
  };
  PreviewDraft d;
  CALDERMOSS_TRY_ASSIGN(d.draft_id, r.string("draftId"));
  CALDERMOSS_TRY_ASSIGN(d.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(d.kind, record::enum_member<PreviewKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(d.port, record::nullable<std::uint16_t>(
                                    r, "port", [](const json::Value& v, std::string_view p) {
                                      return json::as_integer<std::uint16_t>(v, p);
                                    }));
  // Either may be left out or be null.
  CALDERMOSS_TRY_ASSIGN(d.external_url, r.optional_string("externalUrl"));
  // A missing member gives a null pointer and a JSON null gives a pointer to a null value; both
  // leave `docker` unset. Any other value that is not an object is a type error.
  if (const json::Value* docker = r.optional_value("docker"); docker && !record::is_null(*docker)) {
    if (!record::is_object(*docker)) {
      return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type, "expected an object",
                                             r.member_path("docker")});
    }
    // Kept whole as text, so the members inside are not held to a list here; judging them is left
    // to the check passed to `valid`.
    auto text = json::write(*docker);
    if (!text)
      return std::unexpected(
          json::ReadError::invalid(r.member_path("docker"), text.error().message));
    d.docker = *std::move(text);
  }
  CALDERMOSS_TRY_ASSIGN(d.working_directory, r.string("workingDirectory"));
  CALDERMOSS_TRY_ASSIGN(d.setup_commands, record::strings(r, "setupCommands"));
  CALDERMOSS_TRY_ASSIGN(d.start_command, record::nullable<std::string>(r, "startCommand", string));
  CALDERMOSS_TRY_ASSIGN(d.health_check_path,
                        record::nullable<std::string>(r, "healthCheckPath", string));
  CALDERMOSS_TRY_ASSIGN(d.base_path, record::nullable<std::string>(r, "basePath", string));
  CALDERMOSS_TRY_ASSIGN(d.depends_on, record::strings(r, "dependsOn"));
  CALDERMOSS_TRY_ASSIGN(d.required_key_names, record::strings(r, "requiredKeyNames"));
  CALDERMOSS_CHECK(r.finish());
  return d;
}

// Keeps the reader's two forms of "unset": `externalUrl` and `docker` are left out, the other
// optional members are written as null.
void write_preview_draft(const PreviewDraft& d, json::Value& out) {
  const auto or_null = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
  };
  out = json::Value::object();
  out["draftId"] = d.draft_id;
  out["displayName"] = d.display_name;
  out["kind"] = std::string(named_enum::to_string(d.kind));
  out["port"] = d.port ? json::Value(*d.port) : json::Value(nullptr);
  if (d.external_url)
    out["externalUrl"] = *d.external_url;
  // Text stored by the reader parses again. Text that does not parse is written as an empty
  // object, since this function returns no error.
  if (d.docker)
    out["docker"] = json::parse(*d.docker).value_or(json::Value::object());
  out["workingDirectory"] = d.working_directory;
  out["setupCommands"] = record::string_array(d.setup_commands);
  out["startCommand"] = or_null(d.start_command);
  out["healthCheckPath"] = or_null(d.health_check_path);
  out["basePath"] = or_null(d.base_path);
  out["dependsOn"] = record::string_array(d.depends_on);
  out["requiredKeyNames"] = record::string_array(d.required_key_names);
}

}  // namespace caldermoss::project_imports::discovery_support_types

/*
 * Turns the Docker preview records to and from JSON: the grant, the poll and accepted replies, the
 * events and the start-up line of the owner child. Reading checks shape and types and refuses
 * unknown members, while DockerGrant::validate checks the meaning of a grant. None of the readers
 * here calls validate, so a caller must do that before relying on a grant. The start-up line
 * embeds a whole grant next to environment secrets, which is why it is written into a secret
 * buffer and its parsed form is wiped after reading.
 */
#include "project_previews/docker_contract/docker_contract.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "digest/digest.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_previews::docker_contract {

namespace {

using json::ObjectReader;
using json::ReadError;
using json::ReadErrorKind;
using json::UnknownMembers;
using json::Value;
using safe_text::uuid;

template <class T>
using Read = std::expected<T, ReadError>;

SourceFault evidence_incomplete() {
  return SourceFault::Kind::EvidenceIncomplete;
}

// The record's name in front of the reader's own words, so a refused reply says what it was.
ReadError named(ReadError error, std::string_view record) {
  // Kind and path stay as they were; a wrong array length for a poll, for example, reads "struct
  // DockerPoll: expected 2 elements".
  error.message = std::string(record) + ": " + error.message;
  return error;
}

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && digest::is_lower_hex(text);
}

// Decimal text of an unsigned 64-bit number, an optional '+' in front.
bool unsigned_decimal(std::string_view text) {
  // One leading plus sign is dropped, so "+7" passes, while "", "+" and "++7" fail. Leading zeros
  // are accepted.
  if (!text.empty() && text[0] == '+')
    text.remove_prefix(1);
  if (text.empty())
    return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and
    // passes; for a 6 the bound drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return false;
    value = value * 10 + d;
  }
  return true;
}

Read<WorkspaceIdentity> read_identity(ObjectReader r) {
  WorkspaceIdentity out;
  // Both ids stay text here; validate later checks that they are unsigned 64-bit decimals.
  CALDERMOSS_TRY_ASSIGN(out.deviceId, r.string("deviceId"));
  CALDERMOSS_TRY_ASSIGN(out.fileId, r.string("fileId"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<DockerWorkspace> read_workspace(ObjectReader r) {
  DockerWorkspace out;
  CALDERMOSS_TRY_ASSIGN(out.path, r.string("path"));
  CALDERMOSS_TRY(identity, r.object("identity"));
  CALDERMOSS_TRY_ASSIGN(out.identity, read_identity(std::move(identity)));
  CALDERMOSS_TRY_ASSIGN(out.revision, r.string("revision"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// A record of booleans whose absent members read as false; the array form must hold them all.
template <std::size_t N>
Read<std::array<bool, N>> read_flags(const Value& value,
                                     const std::array<std::string_view, N>& names) {
  std::array<bool, N> out{};
  if (value.is_array()) {
    // The array form has no names to show what is missing, so a short or long array is refused
    // instead of being filled with false.
    if (value.size() != N) {
      return std::unexpected(ReadError{
          ReadErrorKind::invalid_value, "expected " + std::to_string(N) + " elements", {}});
    }
    // Elements are matched by position, so the order of names is part of the format: for a poll,
    // [true, false] means cancel is true and current is false.
    for (std::size_t i = 0; i < N; ++i)
      CALDERMOSS_TRY_ASSIGN(out[i], json::as_bool(value[i], names[i]));
    return out;
  }
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject));
  // A missing member keeps the false set at the start, but one that is present must be a boolean.
  // An empty object therefore reads as false throughout.
  for (std::size_t i = 0; i < N; ++i) {
    if (r.has(names[i]))
      CALDERMOSS_TRY_ASSIGN(out[i], r.boolean(names[i]));
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Value nullable(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

Read<DockerEvent> read_event(ObjectReader& r) {
  // The kind decides which members are read next, and finish() runs after that choice. A member
  // belonging to another kind, such as data on a started event, is thus refused as unknown.
  CALDERMOSS_TRY(kind, r.string("kind"));
  DockerEvent out;
  if (kind == "started") {
    out.kind = DockerEvent::Started{};
  } else if (kind == "stdout") {
    CALDERMOSS_TRY(data, r.string("data"));
    out.kind = DockerEvent::Stdout{std::move(data)};
  } else if (kind == "stderr") {
    CALDERMOSS_TRY(data, r.string("data"));
    out.kind = DockerEvent::Stderr{std::move(data)};
  } else if (kind == "finished") {
    DockerEvent::Finished finished;
    CALDERMOSS_TRY_ASSIGN(finished.receiptRef, r.string("receiptRef"));
    CALDERMOSS_TRY_ASSIGN(finished.result, r.string("result"));
    CALDERMOSS_TRY_ASSIGN(finished.exitCode, r.optional_integer<std::int32_t>("exitCode"));
    CALDERMOSS_TRY_ASSIGN(finished.cleanupConfirmed, r.boolean("cleanupConfirmed"));
    CALDERMOSS_TRY_ASSIGN(finished.trackedUnchanged, r.boolean("trackedUnchanged"));
    CALDERMOSS_TRY_ASSIGN(finished.reason, r.optional_string("reason"));
    out.kind = std::move(finished);
  } else {
    return std::unexpected(ReadError::invalid(r.member_path("kind"), "unknown event kind"));
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace

// ---- the grant ----

std::expected<void, SourceFault> DockerGrant::validate() const {
  // attemptRef may be absent, but if it is given it must be a UUID like the other references.
  const bool ids = uuid(jobRef) && uuid(projectId) && uuid(previewId) && uuid(nativeGeneration) &&
                   uuid(sidecarGeneration) && (!attemptRef || uuid(*attemptRef));
  // The port is a 16-bit number, so with this lower bound the accepted range is 1024 to 65535.
  if (!ids || !lower_hex(configurationDigest, 64) || port < 1024)
    return std::unexpected(evidence_incomplete());
  if (!workspace.path.starts_with('/'))
    return std::unexpected(evidence_incomplete());
  // Two lengths of lower-case hex are accepted for a revision, 40 and 64 characters; upper-case
  // digits are refused in both.
  if (!lower_hex(workspace.revision, 40) && !lower_hex(workspace.revision, 64))
    return std::unexpected(evidence_incomplete());
  if (!unsigned_decimal(workspace.identity.deviceId) ||
      !unsigned_decimal(workspace.identity.fileId)) {
    return std::unexpected(evidence_incomplete());
  }
  // Keys and metadata revision come together or not at all: an empty list with no revision passes,
  // as does one key with revision 0, but a key without a revision or a revision without keys
  // fails. The list is capped at 100 keys.
  if (approvedKeys.empty() != !metadataRevision.has_value() ||
      (metadataRevision && *metadataRevision < 0) || approvedKeys.size() > 100) {
    return std::unexpected(evidence_incomplete());
  }
  // The configuration is judged against the approved keys, so this follows the checks on the key
  // list itself.
  if (!configuration.valid(approvedKeys))
    return std::unexpected(evidence_incomplete());
  // An absent timeout is accepted; a given one must lie between 1 second and 15 minutes, both ends
  // included.
  if (timeoutMs && (*timeoutMs < 1000 || *timeoutMs > 900000))
    return std::unexpected(evidence_incomplete());
  return {};
}

// A grant returned from here is well formed but not yet validated. free is handed on to the
// configuration reader, and path prefixes the error locations when the grant sits inside a larger
// record.
std::expected<DockerGrant, ReadError> DockerGrant::from_json(const Value& value,
                                                             std::string_view path,
                                                             FreeMaps* free) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject, std::string(path)));
  DockerGrant out;
  CALDERMOSS_TRY_ASSIGN(out.jobRef, r.string("jobRef"));
  CALDERMOSS_TRY_ASSIGN(out.projectId, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(out.previewId, r.string("previewId"));
  CALDERMOSS_TRY_ASSIGN(out.attemptRef, r.optional_string("attemptRef"));
  CALDERMOSS_TRY_ASSIGN(out.nativeGeneration, r.string("nativeGeneration"));
  CALDERMOSS_TRY_ASSIGN(out.sidecarGeneration, r.string("sidecarGeneration"));
  CALDERMOSS_TRY_ASSIGN(out.configurationDigest, r.string("configurationDigest"));
  CALDERMOSS_TRY(workspace, r.object("workspace"));
  CALDERMOSS_TRY_ASSIGN(out.workspace, read_workspace(std::move(workspace)));
  CALDERMOSS_TRY(configuration, r.value("configuration"));
  CALDERMOSS_TRY_ASSIGN(
      out.configuration,
      DockerPreview::from_json(*configuration, r.member_path("configuration"), free));
  // Reading straight into 16 bits leaves validate with just the lower bound to test.
  CALDERMOSS_TRY_ASSIGN(out.port, r.integer<std::uint16_t>("port"));
  CALDERMOSS_TRY(keys, r.array("approvedKeys"));
  CALDERMOSS_TRY_ASSIGN(out.approvedKeys, keys.strings());
  CALDERMOSS_TRY_ASSIGN(out.metadataRevision, r.optional_i64("metadataRevision"));
  CALDERMOSS_TRY_ASSIGN(out.timeoutMs, r.optional_u64("timeoutMs"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<DockerGrant, ReadError> DockerGrant::read(std::string_view text) {
  // The free maps are supplied by the wrapper and passed by address, so that the configuration
  // reader can report to it while the same text is being handled.
  return docker_types::read_with_free_maps<DockerGrant>(
      text, {},
      [](const Value& value, FreeMaps& free) { return DockerGrant::from_json(value, {}, &free); });
}

// Absent optional values are written as null rather than left out, so the set of members is the
// same for each grant. same_grant relies on this form, so a new field must be added here to count
// in that comparison.
Value DockerGrant::to_json() const {
  Value out = Value::object();
  out["jobRef"] = jobRef;
  out["projectId"] = projectId;
  out["previewId"] = previewId;
  out["attemptRef"] = nullable(attemptRef);
  out["nativeGeneration"] = nativeGeneration;
  out["sidecarGeneration"] = sidecarGeneration;
  out["configurationDigest"] = configurationDigest;
  Value identity = Value::object();
  identity["deviceId"] = workspace.identity.deviceId;
  identity["fileId"] = workspace.identity.fileId;
  Value place = Value::object();
  place["path"] = workspace.path;
  place["identity"] = std::move(identity);
  place["revision"] = workspace.revision;
  out["workspace"] = std::move(place);
  out["configuration"] = configuration.to_json();
  out["port"] = port;
  Value keys = Value::array();
  for (const auto& key : approvedKeys)
    keys.push_back(key);
  out["approvedKeys"] = std::move(keys);
  out["metadataRevision"] = metadataRevision ? Value(*metadataRevision) : Value(nullptr);
  out["timeoutMs"] = timeoutMs ? Value(*timeoutMs) : Value(nullptr);
  return out;
}

std::expected<std::string, json::WriteError> DockerGrant::write() const {
  return json::write(to_json());
}

bool same_grant(const DockerGrant& a, const DockerGrant& b) {
  // Compares the JSON forms, so the order of approvedKeys matters: A, B and B, A make different
  // grants. An absent timeout also differs from a given one.
  return a.to_json() == b.to_json();
}

// Drops the hyphens and lower-cases ASCII letters, so spellings of one UUID that differ in case
// give the same id: "AB12-CD" becomes "ab12cd". The input is not checked, and other characters are
// copied as they are.
std::string owner_id(std::string_view job_ref) {
  std::string out;
  out.reserve(job_ref.size());
  for (const char c : job_ref) {
    if (c == '-')
      continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// ---- replies ----

std::expected<DockerPoll, ReadError> DockerPoll::from_json(const Value& value) {
  // The names are in the order of the DockerPoll members, because the flags are put into the
  // struct by index below.
  auto flags = read_flags<2>(value, {"cancel", "current"});
  if (!flags)
    return std::unexpected(named(std::move(flags.error()), "struct DockerPoll"));
  return DockerPoll{(*flags)[0], (*flags)[1]};
}

std::expected<DockerPoll, ReadError> DockerPoll::read(std::string_view text) {
  // Parse errors get the record's name here; errors of shape get it in from_json, so the name is
  // added once.
  auto value = json::parse(text);
  if (!value)
    return std::unexpected(named(std::move(value.error()), "struct DockerPoll"));
  return from_json(*value);
}

std::expected<Accepted, ReadError> Accepted::from_json(const Value& value) {
  // Shares the poll's rules: an empty object reads as not accepted, while an empty array is an
  // error.
  auto flags = read_flags<1>(value, {"accepted"});
  if (!flags)
    return std::unexpected(named(std::move(flags.error()), "struct Accepted"));
  return Accepted{(*flags)[0]};
}

std::expected<Accepted, ReadError> Accepted::read(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return std::unexpected(named(std::move(value.error()), "struct Accepted"));
  return from_json(*value);
}

// ---- events ----

std::expected<DockerEvent, ReadError> DockerEvent::from_json(const Value& value,
                                                             std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject, std::string(path)));
  return read_event(r);
}

std::expected<DockerEvent, ReadError> DockerEvent::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

Value DockerEvent::to_json() const {
  Value out = Value::object();
  // The visitor is instantiated for each event type, and if constexpr drops the branches that do
  // not fit, so v.data is compiled just for the types that have it.
  std::visit(
      [&out]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, Started>) {
          out["kind"] = "started";
        } else if constexpr (std::is_same_v<V, Stdout>) {
          out["kind"] = "stdout";
          out["data"] = v.data;
        } else if constexpr (std::is_same_v<V, Stderr>) {
          out["kind"] = "stderr";
          out["data"] = v.data;
        } else {
          // This last branch takes whatever the earlier ones did not match, so a new event type
          // needs its own branch above it, and a matching one in read_event.
          out["kind"] = "finished";
          out["receiptRef"] = v.receiptRef;
          out["result"] = v.result;
          out["exitCode"] = v.exitCode ? Value(*v.exitCode) : Value(nullptr);
          out["cleanupConfirmed"] = v.cleanupConfirmed;
          out["trackedUnchanged"] = v.trackedUnchanged;
          out["reason"] = nullable(v.reason);
        }
      },
      kind);
  return out;
}

std::expected<std::string, json::WriteError> DockerEvent::write() const {
  return json::write(to_json());
}

// ---- the owner child's start-up line ----

std::expected<secret::SecretBuffer, json::WriteError> DockerInit::write_line() const {
  // Everything that can report a failure is turned into text before the buffer is started, so an
  // error leaves no half-written line.
  CALDERMOSS_TRY(grant_text, grant.write());
  // daemon is held as text and goes into the line unquoted. Parsing and rewriting it ensures that
  // it is one complete object that cannot break the structure around it.
  auto daemon_value = json::parse(daemon);
  if (!daemon_value || !daemon_value->is_object())
    return std::unexpected(json::WriteError{"daemon is not one JSON object"});
  CALDERMOSS_TRY(daemon_text, json::write(*daemon_value));
  CALDERMOSS_TRY(git_text, git.write());
  CALDERMOSS_TRY(app_data_text, json::write(Value(appData)));
  CALDERMOSS_TRY(owner_root_text, json::write(Value(ownerRoot)));
  // The line is assembled by hand because a JSON value holding the environment would put the
  // secrets in ordinary strings. The earlier parts are already JSON text, so they are appended
  // without further quoting.
  secret::SecretBuffer out;
  out.append("{\"grant\":");
  out.append(grant_text);
  out.append(",\"appData\":");
  out.append(app_data_text);
  out.append(",\"ownerRoot\":");
  out.append(owner_root_text);
  out.append(",\"daemon\":");
  out.append(daemon_text);
  out.append(",\"git\":");
  out.append(git_text);
  out.append(",\"environment\":");
  json::append_string_object(out, environment);
  // The newline ends the record, which is meant to be read as one line.
  out.append("}\n");
  return out;
}

std::expected<DockerInit, ReadError> DockerInit::read(std::string_view line) {
  // Repeated member names are noted during parsing but not judged yet, because the free maps that
  // the check needs are filled later, while the grant is read.
  std::vector<json::Position> repeats;
  auto parsed = json::parse_noting_repeats(line, {}, repeats);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  // Clears the strings of the parsed tree on the way out, including the early returns hidden in
  // the macros below. It is created after the parse check because it needs a value to refer to,
  // and it runs before parsed itself is destroyed. Whatever out keeps must therefore be its own
  // copy.
  struct Wipe {
    Value& value;
    ~Wipe() { json::wipe_strings(value); }
  } wipe{*parsed};

  const Value& value = *parsed;
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject));
  FreeMaps free;
  DockerInit out;
  CALDERMOSS_TRY(grant, r.value("grant"));
  // The path "grant" makes errors inside the grant point to their place in the whole line.
  CALDERMOSS_TRY_ASSIGN(out.grant, DockerGrant::from_json(*grant, "grant", &free));
  CALDERMOSS_TRY_ASSIGN(out.appData, r.string("appData"));
  CALDERMOSS_TRY_ASSIGN(out.ownerRoot, r.string("ownerRoot"));
  CALDERMOSS_TRY(daemon, r.object("daemon"));
  // Stored as text again, the form write_line expects, so a line that was read can be written
  // back.
  auto daemon_text = json::write(daemon.raw());
  if (!daemon_text)
    return std::unexpected(ReadError::invalid("daemon", "not writable"));
  out.daemon = std::move(*daemon_text);
  CALDERMOSS_TRY(git, r.value("git"));
  CALDERMOSS_TRY_ASSIGN(
      out.git, project_imports::source_import_runtime::NativeImportRuntime::from_json(*git, "git"));
  CALDERMOSS_TRY(environment, r.object("environment"));
  for (auto it = environment.raw().begin(); it != environment.raw().end(); ++it) {
    // The error carries the path of the member but not its value, which may be secret.
    if (!it.value().is_string())
      return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected a string",
                                       environment.member_path(it.key())});
    std::string copy = it.value().get_ref<const std::string&>();
    out.environment.insert_or_assign(it.key(), secret::SecretString::take(copy));
  }
  CALDERMOSS_CHECK(r.finish());
  // Comes last because free is complete only after the grant has been read. A line whose members
  // were read without trouble can still be refused here.
  CALDERMOSS_CHECK(docker_types::check_repeats(value, repeats, free));
  return out;
}

}  // namespace caldermoss::project_previews::docker_contract

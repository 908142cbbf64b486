/*
 * Turns the JSON messages of a Docker preview job into typed values and back. Shapes are constexpr
 * descriptions that tie member names to struct fields; larger ones are built from smaller ones and
 * handed to the generic record reader and writer. Reading a grant settles its shape, while formats
 * and ranges wait for a separate call to validate, which the readers here do not make. Events are
 * dispatched on their tag, and replies pass through templates that put the reply's name into
 * errors. The start-up line is read through a description but written piece by piece, so that
 * secret values go straight into a secret buffer.
 */
#include "previews/docker/contract/docker_contract.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::previews::docker_contract {

namespace {

namespace record = json::record;
using json::ReadError;
using json::ReadErrorKind;
using json::Value;
using record::Text;
using safe_text::uuid;

template <class T>
using Read = std::expected<T, ReadError>;

SourceFault evidence_incomplete() {
  return SourceFault::Kind::EvidenceIncomplete;
}

// The record's name in front of the reader's own words, so a refused reply says what it was.
ReadError named(ReadError error, std::string_view record) {
  // Only the message is rewritten; the rest of the error stays as the reader set it. A message "m"
  // under "struct Accepted" becomes "struct Accepted: m".
  error.message = std::string(record) + ": " + error.message;
  return error;
}

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && digest::is_lower_hex(text);
}

// Decimal text of an unsigned 64-bit number, an optional '+' in front.
bool unsigned_decimal(std::string_view text) {
  // One sign at most is dropped: "+7" passes, "++7" fails in the loop at its second sign, and "+"
  // alone is empty by the next check.
  if (!text.empty() && text[0] == '+')
    text.remove_prefix(1);
  if (text.empty())
    return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap without notice. With value
    // at 1844674407370955161, a next digit 5 gives that same number as the bound and passes,
    // reaching the 64-bit maximum 18446744073709551615; a digit 6 lowers the bound to
    // 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return false;
    value = value * 10 + d;
  }
  // Leading zeros have passed too, so "7", "07" and "+7" are all well formed, yet as identities
  // they differ, since those are compared as text.
  return true;
}

// Every member named, none other taken.
constexpr record::Options kClosed{.array_form = false, .located = true};

using WI = WorkspaceIdentity;
// Descriptions nest through record::Of, so each stands before the one that contains it: identity,
// workspace, grant, start-up line.
constexpr auto kIdentity =
    record::fields<WI>(kClosed, record::required<Text>("deviceId", &WI::deviceId),
                       record::required<Text>("fileId", &WI::fileId));
using WS = DockerWorkspace;
constexpr auto kWorkspace =
    record::fields<WS>(kClosed, record::required<Text>("path", &WS::path),
                       record::required<record::Of<kIdentity>>("identity", &WS::identity),
                       record::required<Text>("revision", &WS::revision));

// The configuration's free maps are noted once the whole grant has been read.
struct Configuration {
  using type = DockerPreview;
  // Passes the path on, so that the configuration's own reader can place its errors within the
  // whole grant.
  static Read<DockerPreview> read(const Value& value, std::string_view path = {}) {
    return DockerPreview::from_json(value, path);
  }
  // Needed because kGrant also writes. The adapters for the start-up line further down have only a
  // read, as kInit is not used for writing.
  static void write(const DockerPreview& configuration, Value& out) {
    out = configuration.to_json();
  }
};

using G = DockerGrant;
// Serves from_json and to_json alike, so a change here alters what is read, what is written and
// what same_grant compares. Rules such as the lowest port or the number of keys are not expressed
// here; they belong to validate.
constexpr auto kGrant = record::fields<G>(
    kClosed, record::required<Text>("jobRef", &G::jobRef),
    record::required<Text>("projectId", &G::projectId),
    record::required<Text>("previewId", &G::previewId),
    record::or_null<Text>("attemptRef", &G::attemptRef),
    record::required<Text>("nativeGeneration", &G::nativeGeneration),
    record::required<Text>("sidecarGeneration", &G::sidecarGeneration),
    record::required<Text>("configurationDigest", &G::configurationDigest),
    record::required<record::Of<kWorkspace>>("workspace", &G::workspace),
    record::required<Configuration>("configuration", &G::configuration),
    record::required<record::Int<std::uint16_t>>("port", &G::port),
    record::required<record::Texts>("approvedKeys", &G::approvedKeys),
    record::or_null<record::Int<std::int64_t>>("metadataRevision", &G::metadataRevision),
    record::or_null<record::U64>("timeoutMs", &G::timeoutMs));

// Replies of booleans: an absent member reads as false; the array form holds them all.
constexpr record::Options kFlags{.array_complete = true, .located = true};
constexpr auto kPoll = record::fields<DockerPoll>(
    kFlags, record::absent_or<record::Bool>("cancel", &DockerPoll::cancel),
    record::absent_or<record::Bool>("current", &DockerPoll::current));
constexpr auto kAccepted = record::fields<Accepted>(
    kFlags, record::absent_or<record::Bool>("accepted", &Accepted::accepted));

// The reply's name in front of the reader's own words, so a refused reply says what it was.
template <const auto& Description>
auto read_reply(const Value& value, std::string_view name) {
  auto read = record::read(Description, value);
  // The return type is deduced, so both returns must have the same type; a bare std::unexpected
  // would not match, hence the conversion to the type of read.
  if (!read)
    return decltype(read)(std::unexpected(named(std::move(read.error()), name)));
  return read;
}

// The return type is spelled out because the two returns differ: one gives a std::unexpected, the
// other the full result. Text that is not JSON gets the reply's name in its error just as a wrong
// shape does.
template <const auto& Description>
auto parse_reply(std::string_view text, std::string_view name)
    -> decltype(read_reply<Description>(std::declval<const Value&>(), name)) {
  auto value = json::parse(text);
  if (!value)
    return std::unexpected(named(std::move(value.error()), name));
  return read_reply<Description>(*value, name);
}

// ---- events, tagged by `kind` ----

constexpr record::Options kEvent{.array_form = false, .tag = "kind", .located = true};
using Started = DockerEvent::Started;
using Stdout = DockerEvent::Stdout;
using Stderr = DockerEvent::Stderr;
using Finished = DockerEvent::Finished;
// This event has no members of its own; its tag is all it says.
constexpr auto kStarted = record::fields<Started>(kEvent);
constexpr auto kStdout =
    record::fields<Stdout>(kEvent, record::required<Text>("data", &Stdout::data));
constexpr auto kStderr =
    record::fields<Stderr>(kEvent, record::required<Text>("data", &Stderr::data));
// Unlike the flags of a reply, the two booleans are required here: leaving one out is an error and
// does not read as false. Only exitCode and reason may be null.
constexpr auto kFinished = record::fields<Finished>(
    kEvent, record::required<Text>("receiptRef", &Finished::receiptRef),
    record::required<Text>("result", &Finished::result),
    record::or_null<record::Int<std::int32_t>>("exitCode", &Finished::exitCode),
    record::required<record::Bool>("cleanupConfirmed", &Finished::cleanupConfirmed),
    record::required<record::Bool>("trackedUnchanged", &Finished::trackedUnchanged),
    record::or_null<Text>("reason", &Finished::reason));

// Reads one alternative by its description and wraps it in the event's variant. A failed read
// returns its error from the first line, before any event is built.
template <const auto& Description>
Read<DockerEvent> event_of(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(variant, record::Of<Description>::read(value, path));
  return DockerEvent{std::move(variant)};
}

// ---- the owner child's start-up line ----

// The daemon's record as compact text; its own reader takes it from there.
struct DaemonText {
  using type = std::string;
  static Read<std::string> read(const Value& value, std::string_view path = {}) {
    // Only the outer form is settled here: a string, number or array is refused, while the
    // object's members are left for the daemon's own reader.
    if (!value.is_object())
      return std::unexpected(record::not_an_object(path));
    auto text = json::write(value);
    if (!text)
      return std::unexpected(ReadError::invalid(std::string(path), "not writable"));
    return std::move(*text);
  }
};

struct Git {
  using type = imports::source_import_runtime::NativeImportRuntime;
  static Read<type> read(const Value& value, std::string_view path = {}) {
    return type::from_json(value, path);
  }
};

// The approved values by key, each held as a secret from the moment it is read.
struct SecretValues {
  using type = std::map<std::string, secret::SecretString>;
  static Read<type> read(const Value& value, std::string_view path = {}) {
    if (!value.is_object())
      return std::unexpected(record::not_an_object(path));
    type out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The error carries the key in its path and a fixed message, so the offending value does not
      // show up in it.
      if (!it.value().is_string())
        return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected a string",
                                         record::member_path(path, it.key())});
      // The original string stays in the parsed tree, which is const here; DockerInit::read wipes
      // that tree when it returns.
      std::string copy = it.value().get_ref<const std::string&>();
      out.insert_or_assign(it.key(), secret::SecretString::take(copy));
    }
    return out;
  }
};

using I = DockerInit;
// Reads the same six members that write_line puts out by hand. A member added or renamed must
// change in both places, or the parent's line will no longer read in the child.
constexpr auto kInit = record::fields<I>(
    kClosed, record::required<record::Of<kGrant>>("grant", &I::grant),
    record::required<Text>("appData", &I::appData),
    record::required<Text>("ownerRoot", &I::ownerRoot),
    record::required<DaemonText>("daemon", &I::daemon), record::required<Git>("git", &I::git),
    record::required<SecretValues>("environment", &I::environment));

}  // namespace

// ---- the grant ----

std::expected<void, SourceFault> DockerGrant::validate() const {
  // attemptRef may be absent, but once present it must be well formed like the others.
  const bool ids = uuid(jobRef) && uuid(projectId) && uuid(previewId) && uuid(nativeGeneration) &&
                   uuid(sidecarGeneration) && (!attemptRef || uuid(*attemptRef));
  // The digest must have exactly 64 characters. Port 1023 fails and 1024 passes; the upper end is
  // set by the 16-bit field.
  if (!ids || !lower_hex(configurationDigest, 64) || port < 1024)
    return std::unexpected(evidence_incomplete());
  if (!workspace.path.starts_with('/'))
    return std::unexpected(evidence_incomplete());
  // Two exact lengths are taken, nothing between them: 40 or 64 characters pass, 41 fails.
  if (!lower_hex(workspace.revision, 40) && !lower_hex(workspace.revision, 64))
    return std::unexpected(evidence_incomplete());
  // Checks form and 64-bit range only; whether the directory still has this identity is not looked
  // at here.
  if (!unsigned_decimal(workspace.identity.deviceId) ||
      !unsigned_decimal(workspace.identity.fileId)) {
    return std::unexpected(evidence_incomplete());
  }
  // Keys and a revision come together or not at all. No keys with revision 3 gives true != false
  // and fails, as does one key without a revision (false != true). Revision 0 and exactly 100 keys
  // are still accepted.
  if (approvedKeys.empty() != !metadataRevision.has_value() ||
      (metadataRevision && *metadataRevision < 0) || approvedKeys.size() > 100) {
    return std::unexpected(evidence_incomplete());
  }
  // Runs after the count check, so the configuration is compared against at most 100 approved
  // keys.
  if (!configuration.valid(approvedKeys))
    return std::unexpected(evidence_incomplete());
  // Both ends are included: 1000 and 900000 pass, 999 and 900001 do not. An absent timeout passes
  // as well.
  if (timeoutMs && (*timeoutMs < 1000 || *timeoutMs > 900000))
    return std::unexpected(evidence_incomplete());
  return {};
}

// A null free means the caller does not want the maps noted. No rule of validate is applied, so a
// grant that reads may still be refused there.
std::expected<DockerGrant, ReadError> DockerGrant::from_json(const Value& value,
                                                             std::string_view path,
                                                             FreeMaps* free) {
  CALDERMOSS_TRY(out, record::Of<kGrant>::read(value, path));
  // Must follow the successful read: at() throws on a missing member, and the read has just
  // established that "configuration" is there.
  if (free != nullptr)
    docker_types::note_free_maps(value.at("configuration"), *free);
  return out;
}

// The lambda passes the collector on to from_json, so read_with_free_maps has the configuration's
// free maps once the grant has been read.
std::expected<DockerGrant, ReadError> DockerGrant::read(std::string_view text) {
  return docker_types::read_with_free_maps<DockerGrant>(
      text, {},
      [](const Value& value, FreeMaps& free) { return DockerGrant::from_json(value, {}, &free); });
}

Value DockerGrant::to_json() const {
  return record::write(kGrant, *this);
}

std::expected<std::string, json::WriteError> DockerGrant::write() const {
  return json::write(to_json());
}

// Comparing through to_json covers exactly the members in kGrant. A field added to the struct but
// not to that description would be ignored here.
bool same_grant(const DockerGrant& a, const DockerGrant& b) {
  return a.to_json() == b.to_json();
}

std::string owner_id(std::string_view job_ref) {
  std::string out;
  out.reserve(job_ref.size());
  for (const char c : job_ref) {
    if (c == '-')
      continue;
    // Folds ASCII letters only and does not depend on the locale: "3F2A-9B" gives "3f2a9b".
    // References that differ only in case or hyphens therefore share one id.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// ---- replies ----

std::expected<DockerPoll, ReadError> DockerPoll::from_json(const Value& value) {
  return read_reply<kPoll>(value, "struct DockerPoll");
}

std::expected<DockerPoll, ReadError> DockerPoll::read(std::string_view text) {
  return parse_reply<kPoll>(text, "struct DockerPoll");
}

std::expected<Accepted, ReadError> Accepted::from_json(const Value& value) {
  return read_reply<kAccepted>(value, "struct Accepted");
}

std::expected<Accepted, ReadError> Accepted::read(std::string_view text) {
  return parse_reply<kAccepted>(text, "struct Accepted");
}

// ---- events ----

std::expected<DockerEvent, ReadError> DockerEvent::from_json(const Value& value,
                                                             std::string_view path) {
  // kEvent is a shared constant without a path, so a copy takes the caller's path for errors about
  // the tag.
  record::Options at = kEvent;
  at.path = path;
  // The tag is read first because it decides which description, and so which members, apply to the
  // rest.
  CALDERMOSS_TRY(kind, record::read_tag(value, at));
  if (kind == "started")
    return event_of<kStarted>(value, path);
  if (kind == "stdout")
    return event_of<kStdout>(value, path);
  if (kind == "stderr")
    return event_of<kStderr>(value, path);
  if (kind == "finished")
    return event_of<kFinished>(value, path);
  return std::unexpected(
      ReadError::invalid(record::member_path(path, "kind"), "unknown event kind"));
}

std::expected<DockerEvent, ReadError> DockerEvent::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

Value DockerEvent::to_json() const {
  // Each alternative is paired with its tag, matching the names from_json looks for. The last
  // branch takes whatever is left, so a new alternative needs its own branch ahead of it, and one
  // in from_json.
  return std::visit(
      []<class V>(const V& v) {
        if constexpr (std::is_same_v<V, Started>)
          return record::write_tagged(kStarted, "started", v);
        else if constexpr (std::is_same_v<V, Stdout>)
          return record::write_tagged(kStdout, "stdout", v);
        else if constexpr (std::is_same_v<V, Stderr>)
          return record::write_tagged(kStderr, "stderr", v);
        else
          return record::write_tagged(kFinished, "finished", v);
      },
      kind);
}

std::expected<std::string, json::WriteError> DockerEvent::write() const {
  return json::write(to_json());
}

// ---- the owner child's start-up line ----

std::expected<secret::SecretBuffer, json::WriteError> DockerInit::write_line() const {
  // The steps that can return an error come before the buffer is begun, so a failure leaves no
  // partly written line.
  CALDERMOSS_TRY(grant_text, grant.write());
  // The daemon's text is parsed and written anew instead of being copied in. That refuses anything
  // but one object and drops line breaks between its members, which would otherwise cut the line
  // short for the child.
  auto daemon_value = json::parse(daemon);
  if (!daemon_value || !daemon_value->is_object())
    return std::unexpected(json::WriteError{"daemon is not one JSON object"});
  CALDERMOSS_TRY(daemon_text, json::write(*daemon_value));
  CALDERMOSS_TRY(git_text, git.write());
  // Written as JSON values so that quotes and backslashes in a path are escaped.
  CALDERMOSS_TRY(app_data_text, json::write(Value(appData)));
  CALDERMOSS_TRY(owner_root_text, json::write(Value(ownerRoot)));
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
  // The secrets are appended directly to the buffer; going through a json::Value would leave
  // copies of them in ordinary strings.
  json::append_string_object(out, environment);
  out.append("}\n");
  return out;
}

std::expected<DockerInit, ReadError> DockerInit::read(std::string_view line) {
  std::vector<json::Position> repeats;
  auto parsed = json::parse_noting_repeats(line, {}, repeats);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  // Declared after parsed and so destroyed before it: the tree still exists when it is wiped. The
  // destructor also runs on the early returns below, so a line that fails to read is wiped too.
  struct Wipe {
    Value& value;
    ~Wipe() { json::wipe_strings(value); }
  } wipe{*parsed};

  const Value& value = *parsed;
  // Has to succeed before the at() calls below, which throw if "grant" or "configuration" is
  // missing.
  CALDERMOSS_TRY(out, record::read(kInit, value));
  FreeMaps free;
  docker_types::note_free_maps(value.at("grant").at("configuration"), free);
  // Repeated names can be judged only now, once the free maps are known. A line that reads well
  // can still be refused here.
  CALDERMOSS_CHECK(docker_types::check_repeats(value, repeats, free));
  return out;
}

}  // namespace caldermoss::previews::docker_contract

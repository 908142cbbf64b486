/*
 * Turns launches, intents, events and input messages into JSON lines and back, and checks a
 * launch. Constant field tables tie JSON names to struct members and serve both directions; for
 * events and input the "kind" tag is read first and picks the table. Launches and input carry
 * secrets, so their read and write functions zero the JSON tree in between. Reading tests only the
 * form of a launch: its ranges, paths and digest are tested by validate, which has to be called
 * separately.
 */
#include "guard_stream_types/guard_stream_types.hpp"

#include <string.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "secret_vault/environment_name.hpp"
#include "source_fault/source_fault_json.hpp"

namespace caldermoss::guard_stream_types {
namespace {

namespace record = json::record;
using json::ReadError;
using json::Value;
using Kind = SourceFault::Kind;

// In this list and the ones below, a word's place is its enumerator's value, for reading, writing
// and to_string alike. Moving a word without the enum changes its meaning.
constexpr std::string_view kTargetKinds[] = {"verification", "preview", "task"};
constexpr std::string_view kModes[] = {"text", "json_lines"};
constexpr std::string_view kProviders[] = {"codex_cli", "claude_code_cli"};

// One of a fixed list of words, by its place in the list.
template <class E, const auto& Words>
struct Word {
  using type = E;
  // The index of the match becomes the enumerator: "preview" is at place 1 and gives the value 1.
  // The match is exact, with case.
  static std::expected<E, ReadError> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    for (std::size_t i = 0; i < std::size(Words); ++i) {
      if (Words[i] == text)
        return static_cast<E>(i);
    }
    return std::unexpected(ReadError::invalid(std::string(path), "unknown value"));
  }
  static void write(E e, Value& out) { out = std::string(Words[static_cast<std::size_t>(e)]); }
};

// Names to string values; the values go straight into zeroed memory.
struct EnvironmentValues {
  using type = Environment;
  static std::expected<Environment, ReadError> read(const Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(ReadError::invalid(std::string(path), "expected an object"));
    Environment out;
    for (const auto& [key, entry] : v.items()) {
      if (!entry.is_string())
        return std::unexpected(ReadError::invalid(std::string(path), "expected string values"));
      out.insert_or_assign(key, secret::SecretString::copy_of(entry.get_ref<const std::string&>()));
    }
    return out;
  }
  // The values are revealed into ordinary strings here, so the tree must be zeroed after use, as
  // StreamLaunch::write does.
  static void write(const Environment& environment, Value& out) {
    out = Value::object();
    json::reserve_members(out, environment.size());
    for (const auto& [name, value] : environment)
      json::append_member(out, name, std::string(value.reveal()));
  }
};

using record::absent_or;
using record::nullable;
using record::Of;
using record::required;
using record::Text;
using record::U64;

// Read with the strict reader's wording, as objects only.
constexpr record::Options kRecord{.array_form = false, .located = true};

// Each table is used by the next through Of, so kTarget must stand before kIntent and kIntent
// before kLaunch.
constexpr auto kTarget = record::fields<StreamTarget>(
    kRecord, required<Word<StreamTargetKind, kTargetKinds>>("kind", &StreamTarget::kind),
    required<Text>("root", &StreamTarget::root), required<U64>("device", &StreamTarget::device),
    required<U64>("inode", &StreamTarget::inode), required<Text>("cwd", &StreamTarget::cwd));

// The limits must be given, a number or null; the provider only for a provider's stream.
constexpr auto kIntent = record::fields<StreamIntent>(
    kRecord, required<Text>("launchRef", &StreamIntent::launchRef),
    required<Text>("commandDigest", &StreamIntent::commandDigest),
    required<Of<kTarget>>("target", &StreamIntent::target),
    nullable<U64>("timeoutMs", &StreamIntent::timeoutMs),
    nullable<U64>("maximumOutputBytes", &StreamIntent::maximumOutputBytes),
    required<Word<OutputMode, kModes>>("outputMode", &StreamIntent::outputMode),
    absent_or<Word<StreamProvider, kProviders>>("provider", &StreamIntent::provider));

constexpr auto kLaunch = record::fields<StreamLaunch>(
    kRecord, required<Of<kIntent>>("intent", &StreamLaunch::intent),
    required<Text>("program", &StreamLaunch::program),
    required<record::Texts>("args", &StreamLaunch::args),
    required<EnvironmentValues>("environment", &StreamLaunch::environment),
    required<EnvironmentValues>("projectEnvironment", &StreamLaunch::projectEnvironment));

// The same limit as write_line and read_line, so a line that passes there is not too long here.
std::expected<Value, ReadError> parse_line(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  return json::parse(text, options);
}

// JSON can carry a NUL as an escape, but a C string ends at it, so a path or variable would be cut
// short without notice.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Works on the text alone and follows no symbolic links. "/srv/app/./x/../" becomes "/srv/app/"
// and then "/srv/app"; the size test keeps a lone "/".
std::string normal_root(std::string_view root) {
  auto text = std::filesystem::path(root).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// Takes "." as a whole, or a relative path whose parts are all real names. "src/lib" passes;
// "src//lib", "./src" and "a/../b" do not.
bool cwd_safe(std::string_view cwd) {
  if (cwd == ".")
    return true;
  if (cwd.empty() || cwd.front() == '/' || cwd.find('\\') != std::string_view::npos || has_nul(cwd))
    return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = cwd.find('/', start);
    // After a trailing slash `start` equals the size, which substr allows, and the empty part
    // makes "src/" fail.
    const auto part = cwd.substr(start, end == std::string_view::npos ? cwd.npos : end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

}  // namespace

std::string_view to_string(StreamTargetKind kind) {
  return kTargetKinds[static_cast<std::size_t>(kind)];
}
std::string_view to_string(OutputMode mode) {
  return kModes[static_cast<std::size_t>(mode)];
}
std::string_view to_string(StreamProvider provider) {
  return kProviders[static_cast<std::size_t>(provider)];
}

// Overwrites each string value in place, going down through arrays and objects. Lengths, object
// keys and numbers stay as they are. explicit_bzero is used because a plain memset before the
// memory is freed may be optimised away.
void zero(Value& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    ::explicit_bzero(text.data(), text.size());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      zero(element);
  }
}

// Compares copies, so neither intent changes. Roots "/w/" and "/w" match; `cwd` and the rest are
// compared as they stand.
bool StreamIntent::same_as(const StreamIntent& other) const {
  StreamIntent a = *this;
  StreamIntent b = other;
  a.target.root = normal_root(a.target.root);
  b.target.root = normal_root(b.target.root);
  return a == b;
}

Value StreamIntent::to_json() const {
  return record::write(kIntent, *this);
}

std::expected<StreamIntent, ReadError> StreamIntent::from_json(const Value& value,
                                                               std::string_view path) {
  return record::read_at(kIntent, value, path);
}

std::expected<StreamIntent, ReadError> StreamIntent::read(std::string_view text) {
  CALDERMOSS_TRY(value, parse_line(text));
  return from_json(value);
}

std::expected<std::string, json::WriteError> StreamIntent::write() const {
  return json::write(to_json());
}

std::expected<StreamLaunch, ReadError> StreamLaunch::from_json(const Value& value,
                                                               std::string_view path) {
  return record::read_at(kLaunch, value, path);
}

std::expected<StreamLaunch, ReadError> StreamLaunch::read(std::string_view text) {
  CALDERMOSS_TRY(value, parse_line(text));
  auto launch = from_json(value);
  // Runs whether or not the launch could be read. The launch holds its own copies, so they outlive
  // the tree.
  zero(value);
  return launch;
}

// The returned tree holds the environment values in plain text; a direct caller has to zero it.
Value StreamLaunch::to_json() const {
  return record::write(kLaunch, *this);
}

std::expected<std::string, json::WriteError> StreamLaunch::write() const {
  auto value = to_json();
  auto text = json::write(value);
  // Clears only the tree. The returned text still holds the environment values and is the caller's
  // to clear.
  zero(value);
  return text;
}

// An array of the program and a nested array of its arguments, so one argument "a b" differs from
// the two arguments "a" and "b". A failed write gives an empty string.
std::string command_text(std::string_view program, const std::vector<std::string>& args) {
  Value value = Value::array();
  value.push_back(std::string(program));
  value.push_back(args);
  auto text = json::write(value);
  return text ? std::move(*text) : std::string();
}

std::string command_digest(std::string_view program, const std::vector<std::string>& args) {
  auto hex = digest::sha256_hex(command_text(program, args));
  return hex ? std::move(*hex) : std::string();
}

// Stops at the first failed test. Every failure but the last reports EvidenceIncomplete.
std::expected<void, SourceFault> validate(const StreamLaunch& launch) {
  const SourceFault incomplete = Kind::EvidenceIncomplete;
  const auto fail = [&] { return std::unexpected(incomplete); };
  const auto& intent = launch.intent;
  // command_text hides a failed write behind an empty string, so the program is tried by itself
  // before the digests are compared.
  if (!json::write(Value(launch.program)))
    return fail();
  if (!safe_text::uuid(intent.launchRef))
    return fail();
  // Recomputed from the program and arguments given here, so an intent made for another command
  // line does not match.
  if (intent.commandDigest != command_digest(launch.program, launch.args))
    return fail();
  if (!launch.program.starts_with('/') || !intent.target.root.starts_with('/'))
    return fail();
  // An absent timeout does not equal zero and passes; only a given zero is refused.
  if (intent.timeoutMs == 0u)
    return fail();
  // A verification must have both limits. Its timeout runs from 1 second to 15 minutes, ends
  // included: 999 fails and 1000 passes.
  if (intent.target.kind == StreamTargetKind::verification &&
      (!intent.timeoutMs || *intent.timeoutMs < 1000 || *intent.timeoutMs > 900000 ||
       !intent.maximumOutputBytes))
    return fail();
  // The upper end is 64 MiB, itself allowed. An absent limit passes here.
  if (intent.maximumOutputBytes &&
      (*intent.maximumOutputBytes < 1 || *intent.maximumOutputBytes > 67108864))
    return fail();
  if (launch.args.size() > 4096)
    return fail();
  // The limit is for both environments together: 600 and 424 names pass, 600 and 425 do not.
  if (launch.environment.size() + launch.projectEnvironment.size() > 1024)
    return fail();
  // Without a provider no name may be in both environments. With one, shared names are allowed,
  // but the stream must be a task with JSON lines.
  if (!intent.provider) {
    for (const auto& [name, _] : launch.environment) {
      if (launch.projectEnvironment.contains(name))
        return fail();
    }
  } else if (intent.target.kind != StreamTargetKind::task ||
             intent.outputMode != OutputMode::json_lines) {
    return fail();
  }
  // Looser than the project's names below. An "=" is refused because a process environment joins
  // name and value with it, so the name would end too early.
  for (const auto& [name, value] : launch.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
        has_nul(value.reveal()))
      return fail();
  }
  for (const auto& [name, value] : launch.projectEnvironment) {
    if (!secret_vault::is_environment_name(name) || has_nul(value.reveal()))
      return fail();
  }
  // Comes last, so UnsafePath is reported only when everything else has passed.
  if (!cwd_safe(intent.target.cwd))
    return std::unexpected(SourceFault(Kind::UnsafePath));
  return {};
}

// ---- events ----

StreamEvent StreamEvent::exit_from_status(std::int32_t raw) {
  StreamEvent event;
  event.kind = Kind::exit;
  // Splits a wait status: the low seven bits are the signal, and zero there means a normal exit
  // with its code in the next byte. 768 gives code 3, and 9 gives signal 9. 137 also gives signal
  // 9, since the mask drops the core dump bit. 0x7f marks a stopped process and leaves both
  // absent.
  const auto low = raw & 0x7f;
  if (low == 0)
    event.code = (raw >> 8) & 0xff;
  else if (low != 0x7f)
    event.signal = low;
  return event;
}

StreamEvent StreamEvent::failed(SourceFault reason, bool shutdown_confirmed) {
  StreamEvent event;
  event.kind = Kind::fault;
  event.fault = std::move(reason);
  event.shutdownConfirmed = shutdown_confirmed;
  return event;
}

namespace {

constexpr std::string_view kEventKinds[] = {"started", "delivery_ready", "stdout",
                                            "stderr",  "exit",           "fault"};

// The kind picks the members that follow it.
constexpr record::Options kTagged{.array_form = false, .tag = "kind", .located = true};

// A fault event without its fault reports evidence as incomplete.
struct FaultValue {
  using type = std::optional<SourceFault>;
  static std::expected<type, ReadError> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(fault, source_fault::read_source_fault(v, path));
    return type(std::move(fault));
  }
  static void write(const type& fault, Value& out) {
    source_fault::to_json_value(fault.value_or(SourceFault(Kind::EvidenceIncomplete)), out);
  }
};

constexpr auto kBareEvent = record::fields<StreamEvent>(kTagged);
constexpr auto kDataEvent =
    record::fields<StreamEvent>(kTagged, required<Text>("data", &StreamEvent::data));
constexpr auto kExitEvent = record::fields<StreamEvent>(
    kTagged, record::or_null<record::Int<std::int32_t>>("code", &StreamEvent::code),
    record::or_null<record::Int<std::int32_t>>("signal", &StreamEvent::signal));
constexpr auto kFaultEvent = record::fields<StreamEvent>(
    kTagged, required<FaultValue>("fault", &StreamEvent::fault),
    required<record::Bool>("shutdownConfirmed", &StreamEvent::shutdownConfirmed),
    record::optional<record::Bool>("processLimit", &StreamEvent::processLimit));

}  // namespace

std::expected<std::string, json::WriteError> StreamEvent::write() const {
  const std::string_view tag = kEventKinds[static_cast<std::size_t>(kind)];
  Value out;
  switch (kind) {
    case Kind::stdout_data:
    case Kind::stderr_data:
      record::write_tagged(kDataEvent, tag, *this, out);
      break;
    case Kind::exit:
      record::write_tagged(kExitEvent, tag, *this, out);
      break;
    case Kind::fault:
      record::write_tagged(kFaultEvent, tag, *this, out);
      break;
    // The started and delivery_ready events, which write their tag alone.
    default:
      record::write_tagged(kBareEvent, tag, *this, out);
      break;
  }
  return json::write(out);
}

// The start and delivery events carry nothing else and take no notice of other members.
std::expected<StreamEvent, ReadError> StreamEvent::read(std::string_view line) {
  CALDERMOSS_TRY(value, parse_line(line));
  CALDERMOSS_TRY(tag, record::read_tag(value, kTagged));
  CALDERMOSS_TRY(kind, (Word<Kind, kEventKinds>::read(Value(tag), "kind")));
  std::expected<StreamEvent, ReadError> event = StreamEvent{};
  switch (kind) {
    case Kind::started:
    case Kind::delivery_ready:
      break;
    case Kind::stdout_data:
    case Kind::stderr_data:
      event = record::read(kDataEvent, value);
      break;
    case Kind::exit:
      event = record::read(kExitEvent, value);
      break;
    case Kind::fault:
      event = record::read(kFaultEvent, value);
      break;
  }
  // The tables have no entry for the tag, so the kind must be set here or the event would keep its
  // default.
  if (event)
    event->kind = kind;
  return event;
}

// ---- input ----

namespace {

constexpr std::string_view kInputKinds[] = {"input", "end", "cancel"};

// Input data goes straight into zeroed memory.
struct SecretData {
  using type = secret::SecretString;
  static std::expected<type, ReadError> read(const Value& v, std::string_view path = {}) {
    if (!v.is_string())
      return std::unexpected(ReadError::invalid(std::string(path), "expected a string"));
    return secret::SecretString::copy_of(v.get_ref<const std::string&>());
  }
  static void write(const type& data, Value& out) { out = std::string(data.reveal()); }
};

// The one word that tells a provider's stream to shut down.
struct ShutdownWord {
  using type = bool;
  // Reading never gives false: the word is there and means true, or the member is absent. The
  // writer ignores its argument, so StreamInput::write uses kEndInput only when the flag is set.
  static std::expected<bool, ReadError> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    if (text != kClaudeShutdown)
      return std::unexpected(ReadError::invalid(std::string(path), "unknown value"));
    return true;
  }
  static void write(bool, Value& out) { out = std::string(kClaudeShutdown); }
};

// Written for a cancel and for an end without a shutdown word. An end is still read through
// kEndInput, which accepts the word as absent.
constexpr auto kSequenceInput =
    record::fields<StreamInput>(kTagged, required<U64>("sequence", &StreamInput::sequence));
constexpr auto kDataInput =
    record::fields<StreamInput>(kTagged, required<U64>("sequence", &StreamInput::sequence),
                                required<SecretData>("data", &StreamInput::data));
constexpr auto kEndInput = record::fields<StreamInput>(
    kTagged, required<U64>("sequence", &StreamInput::sequence),
    absent_or<ShutdownWord>("providerShutdown", &StreamInput::providerShutdown));

}  // namespace

std::expected<secret::SecretString, json::WriteError> StreamInput::write() const {
  const std::string_view tag = kInputKinds[static_cast<std::size_t>(kind)];
  Value out;
  if (kind == Kind::input)
    record::write_tagged(kDataInput, tag, *this, out);
  else if (kind == Kind::end && providerShutdown)
    record::write_tagged(kEndInput, tag, *this, out);
  else
    record::write_tagged(kSequenceInput, tag, *this, out);
  auto text = json::write(out);
  // Done before the error test, so a failed write leaves no input data in the tree either.
  zero(out);
  if (!text)
    return std::unexpected(text.error());
  return secret::SecretString::take(*text);
}

std::expected<StreamInput, ReadError> StreamInput::read(std::string_view line) {
  CALDERMOSS_TRY(value, parse_line(line));
  // The TRY macros return early on an error. Inside this lambda they leave only the lambda, so the
  // tree is zeroed below on every path after the parse.
  auto read = [&]() -> std::expected<StreamInput, ReadError> {
    CALDERMOSS_TRY(tag, record::read_tag(value, kTagged));
    CALDERMOSS_TRY(kind, (Word<Kind, kInputKinds>::read(Value(tag), "kind")));
    std::expected<StreamInput, ReadError> input =
        kind == Kind::input ? record::read(kDataInput, value)
        : kind == Kind::end ? record::read(kEndInput, value)
                            : record::read(kSequenceInput, value);
    if (input)
      input->kind = kind;
    return input;
  };
  auto input = read();
  zero(value);
  return input;
}

// Uses up the message: the data is copied into the runner's buffer and then cleared here, so a
// second call would pass on no data.
source_stream_process::StreamInput StreamInput::to_runner() && {
  source_stream_process::StreamInput out;
  out.kind = kind;
  out.sequence = sequence;
  out.data = secret::SecretBuffer::copy_of(data.reveal());
  data.clear();
  out.provider_shutdown = providerShutdown;
  return out;
}

}  // namespace caldermoss::guard_stream_types

#include "guard_stream_types/guard_stream_types.hpp"

#include <string.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "secret_vault/environment_name.hpp"
#include "source_fault/source_fault_json.hpp"

namespace caldermoss::guard_stream_types {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;
using Kind = SourceFault::Kind;

constexpr std::string_view kTargetKinds[] = {"verification", "preview", "task"};
constexpr std::string_view kModes[] = {"text", "json_lines"};
constexpr std::string_view kProviders[] = {"codex_cli", "claude_code_cli"};

template <class E, std::size_t N>
std::expected<E, ReadError> enum_member(ObjectReader& r, std::string_view name,
                                        const std::string_view (&names)[N]) {
  CALDERMOSS_TRY(text, r.string(name));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text)
      return static_cast<E>(i);
  }
  return std::unexpected(ReadError::invalid(r.member_path(name), "unknown value"));
}

// A member that must be present and may be null.
std::expected<std::optional<std::uint64_t>, ReadError> nullable_u64(ObjectReader& r,
                                                                    std::string_view name) {
  if (!r.has(name))
    return std::unexpected(
        ReadError{json::ReadErrorKind::missing_member, "missing member", r.member_path(name)});
  return r.optional_u64(name);
}

std::expected<Environment, ReadError> environment_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(value, r.value(name));
  if (!value->is_object())
    return std::unexpected(ReadError::invalid(r.member_path(name), "expected an object"));
  Environment out;
  for (const auto& [key, entry] : value->items()) {
    if (!entry.is_string())
      return std::unexpected(ReadError::invalid(r.member_path(name), "expected string values"));
    out.insert_or_assign(key, secret::SecretString::copy_of(entry.get_ref<const std::string&>()));
  }
  return out;
}

Value environment_json(const Environment& environment) {
  Value out = Value::object();
  for (const auto& [name, value] : environment)
    out[name] = std::string(value.reveal());
  return out;
}

std::expected<Value, ReadError> parse_line(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  return json::parse(text, options);
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::string normal_root(std::string_view root) {
  auto text = std::filesystem::path(root).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

bool cwd_safe(std::string_view cwd) {
  if (cwd == ".")
    return true;
  if (cwd.empty() || cwd.front() == '/' || cwd.find('\\') != std::string_view::npos || has_nul(cwd))
    return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = cwd.find('/', start);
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

void zero(Value& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    ::explicit_bzero(text.data(), text.size());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      zero(element);
  }
}

bool StreamIntent::same_as(const StreamIntent& other) const {
  StreamIntent a = *this;
  StreamIntent b = other;
  a.target.root = normal_root(a.target.root);
  b.target.root = normal_root(b.target.root);
  return a == b;
}

Value StreamIntent::to_json() const {
  Value out = Value::object();
  out["launchRef"] = launchRef;
  out["commandDigest"] = commandDigest;
  Value t = Value::object();
  t["kind"] = std::string(to_string(target.kind));
  t["root"] = target.root;
  t["device"] = target.device;
  t["inode"] = target.inode;
  t["cwd"] = target.cwd;
  out["target"] = std::move(t);
  out["timeoutMs"] = timeoutMs ? Value(*timeoutMs) : Value(nullptr);
  out["maximumOutputBytes"] = maximumOutputBytes ? Value(*maximumOutputBytes) : Value(nullptr);
  out["outputMode"] = std::string(to_string(outputMode));
  if (provider)
    out["provider"] = std::string(to_string(*provider));
  return out;
}

std::expected<StreamIntent, ReadError> StreamIntent::from_json(const Value& value,
                                                               std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  StreamIntent out;
  CALDERMOSS_TRY_ASSIGN(out.launchRef, r.string("launchRef"));
  CALDERMOSS_TRY_ASSIGN(out.commandDigest, r.string("commandDigest"));
  {
    CALDERMOSS_TRY(t, r.object("target"));
    CALDERMOSS_TRY_ASSIGN(out.target.kind, enum_member<StreamTargetKind>(t, "kind", kTargetKinds));
    CALDERMOSS_TRY_ASSIGN(out.target.root, t.string("root"));
    CALDERMOSS_TRY_ASSIGN(out.target.device, t.u64("device"));
    CALDERMOSS_TRY_ASSIGN(out.target.inode, t.u64("inode"));
    CALDERMOSS_TRY_ASSIGN(out.target.cwd, t.string("cwd"));
    CALDERMOSS_CHECK(t.finish());
  }
  CALDERMOSS_TRY_ASSIGN(out.timeoutMs, nullable_u64(r, "timeoutMs"));
  CALDERMOSS_TRY_ASSIGN(out.maximumOutputBytes, nullable_u64(r, "maximumOutputBytes"));
  CALDERMOSS_TRY_ASSIGN(out.outputMode, enum_member<OutputMode>(r, "outputMode", kModes));
  if (r.has("provider")) {
    CALDERMOSS_TRY_ASSIGN(out.provider, enum_member<StreamProvider>(r, "provider", kProviders));
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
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
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  StreamLaunch out;
  {
    CALDERMOSS_TRY(intent, r.value("intent"));
    CALDERMOSS_TRY_ASSIGN(out.intent, StreamIntent::from_json(*intent, r.member_path("intent")));
  }
  CALDERMOSS_TRY_ASSIGN(out.program, r.string("program"));
  {
    CALDERMOSS_TRY(args, r.array("args"));
    CALDERMOSS_TRY_ASSIGN(out.args, args.strings());
  }
  CALDERMOSS_TRY_ASSIGN(out.environment, environment_member(r, "environment"));
  CALDERMOSS_TRY_ASSIGN(out.projectEnvironment, environment_member(r, "projectEnvironment"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<StreamLaunch, ReadError> StreamLaunch::read(std::string_view text) {
  CALDERMOSS_TRY(value, parse_line(text));
  auto launch = from_json(value);
  zero(value);
  return launch;
}

Value StreamLaunch::to_json() const {
  Value out = Value::object();
  out["intent"] = intent.to_json();
  out["program"] = program;
  out["args"] = args;
  out["environment"] = environment_json(environment);
  out["projectEnvironment"] = environment_json(projectEnvironment);
  return out;
}

std::expected<std::string, json::WriteError> StreamLaunch::write() const {
  auto value = to_json();
  auto text = json::write(value);
  zero(value);
  return text;
}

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

std::expected<void, SourceFault> validate(const StreamLaunch& launch) {
  const SourceFault incomplete = Kind::EvidenceIncomplete;
  const auto fail = [&] { return std::unexpected(incomplete); };
  const auto& intent = launch.intent;
  if (!json::write(Value(launch.program)))
    return fail();
  if (!safe_text::uuid(intent.launchRef))
    return fail();
  if (intent.commandDigest != command_digest(launch.program, launch.args))
    return fail();
  if (!launch.program.starts_with('/') || !intent.target.root.starts_with('/'))
    return fail();
  if (intent.timeoutMs == 0u)
    return fail();
  if (intent.target.kind == StreamTargetKind::verification &&
      (!intent.timeoutMs || *intent.timeoutMs < 1000 || *intent.timeoutMs > 900000 ||
       !intent.maximumOutputBytes))
    return fail();
  if (intent.maximumOutputBytes &&
      (*intent.maximumOutputBytes < 1 || *intent.maximumOutputBytes > 67108864))
    return fail();
  if (launch.args.size() > 4096)
    return fail();
  if (launch.environment.size() + launch.projectEnvironment.size() > 1024)
    return fail();
  if (!intent.provider) {
    for (const auto& [name, _] : launch.environment) {
      if (launch.projectEnvironment.contains(name))
        return fail();
    }
  } else if (intent.target.kind != StreamTargetKind::task ||
             intent.outputMode != OutputMode::json_lines) {
    return fail();
  }
  for (const auto& [name, value] : launch.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
        has_nul(value.reveal()))
      return fail();
  }
  for (const auto& [name, value] : launch.projectEnvironment) {
    if (!secret_vault::is_environment_name(name) || has_nul(value.reveal()))
      return fail();
  }
  if (!cwd_safe(intent.target.cwd))
    return std::unexpected(SourceFault(Kind::UnsafePath));
  return {};
}

// ---- events ----

StreamEvent StreamEvent::exit_from_status(std::int32_t raw) {
  StreamEvent event;
  event.kind = Kind::exit;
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
}

std::expected<std::string, json::WriteError> StreamEvent::write() const {
  Value out = Value::object();
  out["kind"] = std::string(kEventKinds[static_cast<std::size_t>(kind)]);
  switch (kind) {
    case Kind::stdout_data:
    case Kind::stderr_data:
      out["data"] = data;
      break;
    case Kind::exit:
      out["code"] = code ? Value(*code) : Value(nullptr);
      out["signal"] = signal ? Value(*signal) : Value(nullptr);
      break;
    case Kind::fault: {
      Value f;
      source_fault::to_json_value(
          fault.value_or(SourceFault(SourceFault::Kind::EvidenceIncomplete)), f);
      out["fault"] = std::move(f);
      out["shutdownConfirmed"] = shutdownConfirmed;
      break;
    }
    default:
      break;
  }
  return json::write(out);
}

std::expected<StreamEvent, ReadError> StreamEvent::read(std::string_view line) {
  CALDERMOSS_TRY(value, parse_line(line));
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  CALDERMOSS_TRY(kind, enum_member<Kind>(r, "kind", kEventKinds));
  StreamEvent event;
  event.kind = kind;
  switch (kind) {
    case Kind::started:
    case Kind::delivery_ready:
      return event;
    case Kind::stdout_data:
    case Kind::stderr_data:
      CALDERMOSS_TRY_ASSIGN(event.data, r.string("data"));
      break;
    case Kind::exit:
      CALDERMOSS_TRY_ASSIGN(event.code, r.optional_integer<std::int32_t>("code"));
      CALDERMOSS_TRY_ASSIGN(event.signal, r.optional_integer<std::int32_t>("signal"));
      break;
    case Kind::fault: {
      CALDERMOSS_TRY(f, r.value("fault"));
      CALDERMOSS_TRY_ASSIGN(event.fault, source_fault::read_source_fault(*f, "fault"));
      CALDERMOSS_TRY_ASSIGN(event.shutdownConfirmed, r.boolean("shutdownConfirmed"));
      break;
    }
  }
  CALDERMOSS_CHECK(r.finish());
  return event;
}

// ---- input ----

namespace {
constexpr std::string_view kInputKinds[] = {"input", "end", "cancel"};
}

std::expected<secret::SecretString, json::WriteError> StreamInput::write() const {
  Value out = Value::object();
  out["kind"] = std::string(kInputKinds[static_cast<std::size_t>(kind)]);
  out["sequence"] = sequence;
  if (kind == Kind::input)
    out["data"] = std::string(data.reveal());
  if (kind == Kind::end && providerShutdown)
    out["providerShutdown"] = std::string(kClaudeShutdown);
  auto text = json::write(out);
  zero(out);
  if (!text)
    return std::unexpected(text.error());
  return secret::SecretString::take(*text);
}

std::expected<StreamInput, ReadError> StreamInput::read(std::string_view line) {
  CALDERMOSS_TRY(value, parse_line(line));
  auto read = [&]() -> std::expected<StreamInput, ReadError> {
    CALDERMOSS_TRY(r, ObjectReader::over(value));
    StreamInput input;
    CALDERMOSS_TRY_ASSIGN(input.kind, enum_member<Kind>(r, "kind", kInputKinds));
    CALDERMOSS_TRY_ASSIGN(input.sequence, r.u64("sequence"));
    if (input.kind == Kind::input) {
      CALDERMOSS_TRY(d, r.value("data"));
      if (!d->is_string())
        return std::unexpected(ReadError::invalid(r.member_path("data"), "expected a string"));
      input.data = secret::SecretString::copy_of(d->get_ref<const std::string&>());
    }
    if (input.kind == Kind::end && r.has("providerShutdown")) {
      CALDERMOSS_TRY(s, r.string("providerShutdown"));
      if (s != kClaudeShutdown)
        return std::unexpected(
            ReadError::invalid(r.member_path("providerShutdown"), "unknown value"));
      input.providerShutdown = true;
    }
    CALDERMOSS_CHECK(r.finish());
    return input;
  };
  auto input = read();
  zero(value);
  return input;
}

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

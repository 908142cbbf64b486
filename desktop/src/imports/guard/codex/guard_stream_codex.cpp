/*
 * Cuts the parent's byte stream at newlines and adds the project values to the config of thread
 * start and resume requests. push keeps an unfinished line in buffer_ between calls and sends each
 * complete one through rewrite. ready turns true after the first request that was rewritten in
 * full and stays true. On a fault push returns none of the output it had gathered.
 */
#include "imports/guard/codex/guard_stream_codex.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::guard_stream_codex {
namespace {

using json::Value;
using Kind = SourceFault::Kind;

constexpr std::string_view kReserved[] = {"HOME",
                                          "CODEX_HOME",
                                          "USERPROFILE",
                                          "CODEX_API_KEY",
                                          "OPENAI_AUTH_MODE",
                                          "CODEX_SQLITE_HOME",
                                          "CODEX_ACCESS_TOKEN"};

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Walks nested arrays and objects and overwrites their strings in place. explicit_bzero is used
// because a plain memset just before release may be optimized away.
void zero(Value& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    ::explicit_bzero(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& element : value)
      zero(element);
  }
}

// The member `name` of `parent`, made an empty object when absent; nullptr when not an object.
Value* object_member(Value& parent, const char* name) {
  // An explicit null counts as present, so "config": null is not replaced by an object and leads
  // to a fault in rewrite.
  if (!parent.contains(name))
    parent[name] = Value::object();
  Value& member = parent[name];
  return member.is_object() ? &member : nullptr;
}

}  // namespace

std::expected<std::unique_ptr<CodexInput>, SourceFault> CodexInput::create(
    const ProjectEnvironment& values) {
  // One reserved name refuses the whole set before any value is copied.
  for (const auto& [name, _] : values) {
    if (std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved))
      return fault(Kind::EvidenceIncomplete);
  }
  std::unique_ptr<CodexInput> input(new CodexInput());
  for (const auto& [name, value] : values)
    input->values_.emplace(name, secret::SecretString::copy_of(value.reveal()));
  return input;
}

std::expected<secret::SecretBuffer, SourceFault> CodexInput::rewrite(std::string_view line) {
  // Lines that will pass unchanged must be JSON too, so an empty line is a fault.
  auto parsed = json::parse(line);
  if (!parsed)
    return fault(Kind::EvidenceIncomplete);
  Value& request = *parsed;
  // Wrapped in a lambda so that each return inside it still passes through zero(request), which
  // wipes the parsed copy of the values.
  auto result = [&]() -> std::expected<secret::SecretBuffer, SourceFault> {
    if (!request.is_object())
      return secret::SecretBuffer::copy_of(line);
    auto method = request.find("method");
    if (method == request.end() || !method->is_string() ||
        (*method != "thread/start" && *method != "thread/resume"))
      return secret::SecretBuffer::copy_of(line);
    auto params = request.find("params");
    if (params == request.end() || !params->is_object())
      return fault(Kind::EvidenceIncomplete);
    Value* config = object_member(*params, "config");
    Value* policy = config ? object_member(*config, "shell_environment_policy") : nullptr;
    Value* set = policy ? object_member(*policy, "set") : nullptr;
    if (set == nullptr)
      return fault(Kind::EvidenceIncomplete);
    for (const auto& [name, value] : values_) {
      // Wiped first, because the assignment may release the old text's memory as it stands.
      if (auto old = set->find(name); old != set->end())
        zero(*old);
      (*set)[name] = std::string(value.reveal());
    }
    // An absent list ends up holding just the project names. An existing one keeps its entries:
    // ["PATH"] with a value named TOKEN becomes ["PATH","TOKEN"].
    if (!policy->contains("include_only"))
      (*policy)["include_only"] = Value::array();
    Value& include = (*policy)["include_only"];
    if (!include.is_array() ||
        !std::all_of(include.begin(), include.end(), [](const Value& v) { return v.is_string(); }))
      return fault(Kind::EvidenceIncomplete);
    for (const auto& [name, _] : values_) {
      if (std::find(include.begin(), include.end(), Value(name)) == include.end())
        include.push_back(name);
    }
    (*policy)["ignore_default_excludes"] = true;
    auto written = json::write_canonical(request);
    if (!written)
      return fault(Kind::EvidenceIncomplete);
    auto out = secret::SecretBuffer::take(*written);
    if (out.size() > kMaxBuffer)
      return fault(Kind::LimitExceeded);
    rewritten_ = true;
    return out;
  }();
  zero(request);
  return result;
}

std::expected<secret::SecretBuffer, SourceFault> CodexInput::push(std::string_view bytes,
                                                                  bool final) {
  if (buffer_.size() + bytes.size() > kMaxBuffer)
    return fault(Kind::LimitExceeded);
  buffer_.append(bytes);
  secret::SecretBuffer out;
  std::size_t taken = 0;
  // A view into buffer_, so buffer_ must stay unchanged until the remainder has been copied out
  // below.
  const auto text = buffer_.reveal();
  for (;;) {
    const auto end = text.find('\n', taken);
    if (end == std::string_view::npos)
      break;
    auto line = rewrite(text.substr(taken, end - taken));
    if (!line)
      return std::unexpected(line.error());
    // The equal case is refused to leave room for the newline: a first line of 2097151 bytes just
    // fits, one of 2097152 does not.
    if (out.size() + line->size() >= kMaxBuffer)
      return fault(Kind::LimitExceeded);
    out.append(line->reveal());
    out.append("\n");
    taken = end + 1;
  }
  // The last line needs its newline as well; leftover bytes at the end of the stream are a fault,
  // not a line to forward.
  if (final && taken < text.size())
    return fault(Kind::EvidenceIncomplete);
  // What remains moves into a fresh buffer; the old one is zeroed on release.
  buffer_ = secret::SecretBuffer::copy_of(text.substr(taken));
  return out;
}

}  // namespace caldermoss::imports::guard_stream_codex

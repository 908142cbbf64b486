#pragma once

// A call from a page: the message, the one-shot reply handle and the access entries that
// allowed it. The handler takes ownership of all three.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/access.hpp"

namespace caldermoss::platform {

// Every JSON value of the page's traffic (arguments, results, errors, event payloads) is an
// nlohmann::ordered_json, the project's one JSON value type: the page sees members in the order
// the record was written, never re-sorted.

// The arguments of a call: a JSON value (normally an object of camelCase members) or raw bytes.
class Payload {
 public:
  Payload();  // an empty JSON object
  static Payload json(const nlohmann::ordered_json& value);
  static Payload json(nlohmann::ordered_json&& value);
  static Payload raw(std::vector<std::uint8_t> bytes);

  bool is_raw() const { return raw_.has_value(); }
  // The JSON value; nullptr for a raw body.
  const nlohmann::ordered_json* value() const { return json_.get(); }
  const std::vector<std::uint8_t>* bytes() const { return raw_ ? &*raw_ : nullptr; }

  // For a command whose arguments carry secrets, once it has read them out: zeroes every string
  // of the JSON arguments and leaves the value null, for every holder of this payload.
  void wipe() const;

 private:
  std::shared_ptr<nlohmann::ordered_json> json_;
  std::optional<std::vector<std::uint8_t>> raw_;
};

struct InvokeMessage {
  std::string window_label;
  std::string webview_label;
  Origin origin;
  std::string command;
  Payload payload;
  std::vector<std::pair<std::string, std::string>> headers;
  // The document of the frame inside the page that made the call; none for the page itself.
  std::optional<std::string> frame_url = std::nullopt;
};

// Receives the one answer of a call: ok with the result, or not ok with the error value.
using ReplyFn = std::function<void(bool ok, const nlohmann::ordered_json& value)>;

// Answers a call exactly once, from any thread; later answers are ignored. Move-only. Dropping
// an unanswered resolver lets the framework answer "Command <name> not found".
class Resolver {
 public:
  Resolver(std::string command, ReplyFn reply);
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(const nlohmann::ordered_json& result);
  void reject(const nlohmann::ordered_json& error);
  // The usual error, a user-facing text (overloads so that no argument is ambiguous).
  void reject(std::string_view error_text);
  void reject(const std::string& error_text) { reject(std::string_view(error_text)); }
  void reject(const char* error_text) { reject(std::string_view(error_text)); }
  // True when this resolver (or another handle of the same call) has answered.
  bool answered() const;
  const std::string& command() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct Invoke {
  InvokeMessage message;
  Resolver resolver;
  std::vector<Grant> acl;
};

// The one handler of application commands: true when it took the call (and will answer it),
// false when it released the call unanswered.
using CommandHandler = std::function<bool(Invoke)>;

// Argument extraction for command bodies. Errors are the framework's texts: they begin with
// "invalid args `<key>` for command `<command>`: ".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);

// The member `key` of the payload object; missing key, a raw body or a non-object payload fail.
std::expected<nlohmann::ordered_json, std::string> arg_json(const Invoke& call,
                                                            std::string_view key);
// Like arg_json but a missing or null member gives nothing.
std::expected<std::optional<nlohmann::ordered_json>, std::string> optional_arg_json(
    const Invoke& call, std::string_view key);
std::expected<std::string, std::string> arg_string(const Invoke& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const Invoke& call, std::string_view key);
std::expected<std::int64_t, std::string> arg_i64(const Invoke& call, std::string_view key);
std::expected<std::uint64_t, std::string> arg_u64(const Invoke& call, std::string_view key);
std::expected<double, std::string> arg_f64(const Invoke& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_arg_string(const Invoke& call,
                                                                           std::string_view key);

// The state-not-registered texts: of an application lookup, and of a command parameter.
std::string state_not_registered_text(std::string_view type_name);
std::string state_not_registered_text(std::string_view type_name, std::string_view parameter,
                                      std::string_view command);

}  // namespace caldermoss::platform

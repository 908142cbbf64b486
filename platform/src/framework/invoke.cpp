/*
 * Carries the arguments of a page's call to its handler and brings one answer back. The typed
 * readers build on each other: `optional_arg_json` checks the shape of the payload, `arg_json`
 * adds the test for a missing key, and `typed` adds the type test. On the way back, a resolver and
 * its shared state hold the reply function, and whichever thread answers first takes it out under
 * the mutex. Reader errors are returned as text, so the caller decides when to reject.
 */
#include "framework/invoke.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "json/secret_text.hpp"
#include "result/try.hpp"

namespace caldermoss::platform {

using json = nlohmann::ordered_json;

// The default is an empty object and not null, so reading an argument from it reports a missing
// key instead of a payload of the wrong shape.
Payload::Payload()
    : json_(std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}

// Copies the value, so a later `wipe` clears the payload's copy and leaves the caller's value as
// it was.
Payload Payload::json(const nlohmann::ordered_json& value) {
  Payload p;
  p.json_ = std::make_shared<nlohmann::ordered_json>(value);
  return p;
}

Payload Payload::json(nlohmann::ordered_json&& value) {
  Payload p;
  p.json_ = std::make_shared<nlohmann::ordered_json>(std::move(value));
  return p;
}

// Can be const because it changes the JSON behind the pointer and not the pointer itself. A raw
// payload has no JSON, and the call then does nothing.
void Payload::wipe() const {
  if (json_)
    caldermoss::json::wipe_strings(*json_);
}

Payload Payload::raw(std::vector<std::uint8_t> bytes) {
  Payload p;
  // The default constructor has made an empty object; it must go, because a null `value()` is how
  // the argument readers recognise raw bytes.
  p.json_.reset();
  p.raw_ = std::move(bytes);
  return p;
}

// The mutex guards `reply`. `command` is set in the resolver's constructor and not changed
// afterwards, so it is read without the lock.
struct Resolver::State {
  std::mutex mutex;
  std::string command;
  ReplyFn reply;  // empty once answered

  // The function is taken out under the lock but called after it is released, so a reply that
  // itself asks `answered()` does not deadlock. If two threads answer at once, the first to lock
  // gets the function and the second finds it empty and does nothing.
  void answer(bool ok, const json& value) {
    ReplyFn fn;
    {
      std::lock_guard lock(mutex);
      fn = std::move(reply);
      // A moved-from std::function is not guaranteed to be empty, and emptiness is what marks the
      // call as answered.
      reply = nullptr;
    }
    if (fn)
      fn(ok, value);
  }
};

Resolver::Resolver(std::string command, ReplyFn reply) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->reply = std::move(reply);
}

// Assigning over a resolver drops the call it held, so that call is answered first if it is still
// open. The self-assignment test keeps a resolver from ending its own call.
Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (state_)
      state_->answer(false, json(not_found_text(state_->command)));
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from resolver has no state and stays silent; one that has answered finds `reply` empty,
// so the text sent here has no effect.
Resolver::~Resolver() {
  if (state_)
    state_->answer(false, json(not_found_text(state_->command)));
}

void Resolver::resolve(const json& result) {
  if (state_)
    state_->answer(true, result);
}

void Resolver::reject(const json& error) {
  if (state_)
    state_->answer(false, error);
}

void Resolver::reject(std::string_view error_text) {
  reject(json(std::string(error_text)));
}

// A moved-from resolver counts as answered, since it can no longer send anything.
bool Resolver::answered() const {
  if (!state_)
    return true;
  std::lock_guard lock(state_->mutex);
  return !state_->reply;
}

const std::string& Resolver::command() const {
  static const std::string kEmpty;
  return state_ ? state_->command : kEmpty;
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<std::optional<json>, std::string> optional_arg_json(const Invoke& call,
                                                                  std::string_view key) {
  const auto& cmd = call.message.command;
  const json* payload = call.message.payload.value();
  if (payload == nullptr) {
    return std::unexpected(invalid_args_text(cmd, key, "the arguments are raw bytes, not JSON"));
  }
  if (!payload->is_object()) {
    return std::unexpected(invalid_args_text(cmd, key, "the arguments are not a JSON object"));
  }
  // Missing and null are one case here: {} and {"n":null} both give nothing for `n`, while {"n":0}
  // gives 0.
  auto it = payload->find(key);
  if (it == payload->end() || it->is_null())
    return std::optional<json>{};
  return std::optional<json>(*it);
}

std::expected<json, std::string> arg_json(const Invoke& call, std::string_view key) {
  const json* payload = call.message.payload.value();
  // The key is looked for first because `optional_arg_json` does not tell missing from null. Raw
  // and non-object payloads skip this test and get their error text from that function.
  if (payload != nullptr && payload->is_object() && !payload->contains(key)) {
    return std::unexpected(invalid_args_text(call.message.command, key,
                                             fmt::format("missing required key `{}`", key)));
  }
  CALDERMOSS_TRY(value, optional_arg_json(call, key));
  // The key is known to exist by now, so nothing means the member was null. It is passed on as
  // null, and the typed readers refuse it by type.
  if (!value)
    return json(nullptr);
  return std::move(*value);
}

namespace {

// `check` must accept only what `get` can convert without loss of meaning, since `get` runs with
// no test of its own.
template <class T, class Check, class Get>
std::expected<T, std::string> typed(const Invoke& call, std::string_view key,
                                    std::string_view expected_what, Check check, Get get) {
  CALDERMOSS_TRY(value, arg_json(call, key));
  if (!check(value)) {
    return std::unexpected(
        invalid_args_text(call.message.command, key, fmt::format("expected {}", expected_what)));
  }
  return get(value);
}

}  // namespace

std::expected<std::string, std::string> arg_string(const Invoke& call, std::string_view key) {
  return typed<std::string>(
      call, key, "a string", [](const json& v) { return v.is_string(); },
      [](const json& v) { return v.get<std::string>(); });
}

std::expected<bool, std::string> arg_bool(const Invoke& call, std::string_view key) {
  return typed<bool>(
      call, key, "a boolean", [](const json& v) { return v.is_boolean(); },
      [](const json& v) { return v.get<bool>(); });
}

std::expected<std::int64_t, std::string> arg_i64(const Invoke& call, std::string_view key) {
  return typed<std::int64_t>(
      call, key, "a signed 64-bit integer",
      [](const json& v) {
        // Unsigned values need their own limit, because `is_number_integer` is true for them as
        // well. 9223372036854775807 passes; 9223372036854775808 is refused instead of turning
        // negative.
        if (v.is_number_unsigned()) {
          return v.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        }
        return v.is_number_integer();
      },
      [](const json& v) { return v.get<std::int64_t>(); });
}

std::expected<std::uint64_t, std::string> arg_u64(const Invoke& call, std::string_view key) {
  return typed<std::uint64_t>(
      call, key, "an unsigned 64-bit integer",
      [](const json& v) {
        // Parsed non-negative integers are unsigned, but a value built in C++ from an int is
        // signed, so 5 in that form is accepted too and -5 is not.
        return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
      },
      [](const json& v) { return v.get<std::uint64_t>(); });
}

// Integers are accepted as well, but a double is exact only up to 2^53: 9007199254740993 arrives
// as 9007199254740992.
std::expected<double, std::string> arg_f64(const Invoke& call, std::string_view key) {
  return typed<double>(
      call, key, "a number", [](const json& v) { return v.is_number(); },
      [](const json& v) { return v.get<double>(); });
}

// Null counts as absent here, whereas `arg_string` fails on it.
std::expected<std::optional<std::string>, std::string> optional_arg_string(const Invoke& call,
                                                                           std::string_view key) {
  CALDERMOSS_TRY(value, optional_arg_json(call, key));
  if (!value)
    return std::optional<std::string>{};
  if (!(value)->is_string()) {
    return std::unexpected(invalid_args_text(call.message.command, key, "expected a string"));
  }
  return std::optional<std::string>((value)->get<std::string>());
}

std::string state_not_registered_text(std::string_view type_name) {
  return fmt::format("state `{}` is not registered with the application", type_name);
}

std::string state_not_registered_text(std::string_view type_name, std::string_view parameter,
                                      std::string_view command) {
  return fmt::format(
      "state `{}` for parameter `{}` of command `{}` is not registered with the application",
      type_name, parameter, command);
}

}  // namespace caldermoss::platform

#pragma once

// What every script function shares: reading arguments, throwing the fixed messages, the
// call-scoped storage for converted strings, the window-size clamp and building result objects.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>

namespace caldermoss::termbridge {

// The fixed message for a failing Node-API status.
const char* status_message(napi_status status);

// Throws `message` as a plain Error and gives undefined for the function to return.
napi_value throw_message(napi_env env, const char* message);
// Same, with the message of a failing status.
napi_value throw_status(napi_env env, napi_status status);
napi_value undefined_value(napi_env env);

// Storage that lives exactly as long as one call: everything taken from it is released together.
// Allocation never throws; running out gives nullptr.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  void* take(std::size_t bytes);

 private:
  struct Block {
    Block* next;
  };
  Block* head_ = nullptr;
};

// Why reading an argument failed: a Node-API status, or no memory for the copy.
struct ReadFailure {
  napi_status status = napi_ok;
  bool out_of_memory = false;
};

struct Text {
  char* data = nullptr;  // NUL-terminated
  std::size_t length = 0;
};

// A NUL-terminated vector of strings.
struct TextList {
  char** items = nullptr;
  std::size_t count = 0;
};

std::expected<Text, ReadFailure> read_string_arg(napi_env env, napi_value value, Scratch& scratch);
// Reads an array of strings into `reserve_front` empty leading slots, the strings, and the end
// marker, so a caller can put the program name first without copying.
std::expected<TextList, ReadFailure> read_string_list(napi_env env, napi_value value,
                                                      Scratch& scratch,
                                                      std::size_t reserve_front = 0);

// Fits a script's number into one 16-bit field of the window-size record.
std::uint16_t clamp_dimension(std::int32_t value);

// Marks a descriptor close-on-exec, so programs the runtime starts do not inherit it. On a
// descriptor this process just opened it cannot fail.
void keep_from_exec(int fd);

// Builds the object a function hands back, one member at a time and in the order given. The first
// failing call is kept and every later member is skipped, so a caller checks status() once.
class ResultObject {
 public:
  explicit ResultObject(napi_env env);

  ResultObject& int32(const char* name, std::int32_t value);
  ResultObject& int64(const char* name, std::int64_t value);
  // Counters that fit a script's safe integer range in practice.
  ResultObject& uint64(const char* name, std::uint64_t value);
  ResultObject& string(const char* name, const char* data, std::size_t length);
  ResultObject& null(const char* name);
  ResultObject& value(const char* name, napi_value value);

  napi_status status() const { return status_; }
  napi_value object() const { return object_; }

 private:
  // Only while nothing has failed: creates the member with `make` and sets it.
  template <class Make>
  ResultObject& add(const char* name, Make make);

  napi_env env_;
  napi_value object_ = nullptr;
  napi_status status_ = napi_ok;
};

}  // namespace caldermoss::termbridge

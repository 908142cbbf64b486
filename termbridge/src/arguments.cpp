#include "arguments.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace caldermoss::termbridge {

const char* status_message(napi_status status) {
  switch (status) {
    case napi_invalid_arg:
      return "invalid argument";
    case napi_object_expected:
      return "object expected";
    case napi_string_expected:
      return "string expected";
    case napi_function_expected:
      return "function expected";
    case napi_number_expected:
      return "number expected";
    case napi_boolean_expected:
      return "boolean expected";
    case napi_generic_failure:
      return "generic failure";
    case napi_pending_exception:
      return "pending exception";
    case napi_cancelled:
      return "cancelled";
    case napi_queue_full:
      return "queue full";
    case napi_closing:
      return "closing";
    default:
      return "napi error";
  }
}

napi_value undefined_value(napi_env env) {
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  return result;
}

napi_value throw_message(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return undefined_value(env);
}

napi_value throw_status(napi_env env, napi_status status) {
  return throw_message(env, status_message(status));
}

Scratch::~Scratch() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

void* Scratch::take(std::size_t bytes) {
  // The header is padded to max_align_t so the payload keeps malloc's alignment.
  constexpr std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) /
                                 alignof(std::max_align_t) * alignof(std::max_align_t);
  if (bytes > SIZE_MAX - header) {
    return nullptr;
  }
  void* raw = std::malloc(header + bytes);
  if (raw == nullptr) {
    return nullptr;
  }
  auto* block = static_cast<Block*>(raw);
  block->next = head_;
  head_ = block;
  return static_cast<char*>(raw) + header;
}

std::expected<Text, ReadFailure> read_string_arg(napi_env env, napi_value value, Scratch& scratch) {
  std::size_t length = 0;
  if (napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &length); s != napi_ok) {
    return std::unexpected(ReadFailure{s, false});
  }
  auto* buffer = static_cast<char*>(scratch.take(length + 1));
  if (buffer == nullptr) {
    return std::unexpected(ReadFailure{napi_ok, true});
  }
  buffer[length] = '\0';
  std::size_t copied = 0;
  if (napi_status s = napi_get_value_string_utf8(env, value, buffer, length + 1, &copied);
      s != napi_ok) {
    return std::unexpected(ReadFailure{s, false});
  }
  return Text{buffer, copied};
}

std::expected<TextList, ReadFailure> read_string_list(napi_env env, napi_value value,
                                                      Scratch& scratch, std::size_t reserve_front) {
  std::uint32_t length = 0;
  if (napi_status s = napi_get_array_length(env, value, &length); s != napi_ok) {
    return std::unexpected(ReadFailure{s, false});
  }
  // A script's claimed length costs it nothing (`new Array(2 ** 27)` holds no element), so the
  // vector grows with the strings actually read and never runs ahead of them.
  const std::size_t most = reserve_front + std::size_t{length} + 1;
  std::size_t capacity = std::min<std::size_t>(most, reserve_front + 16 + 1);
  auto* items = static_cast<char**>(scratch.take(capacity * sizeof(char*)));
  if (items == nullptr) {
    return std::unexpected(ReadFailure{napi_ok, true});
  }
  std::size_t used = reserve_front;
  for (std::size_t i = 0; i < used; ++i) {
    items[i] = nullptr;
  }
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status s = napi_get_element(env, value, i, &element); s != napi_ok) {
      return std::unexpected(ReadFailure{s, false});
    }
    auto text = read_string_arg(env, element, scratch);
    if (!text) {
      return std::unexpected(text.error());
    }
    // One slot always stays free for the end marker. The outgrown vector is released with the
    // rest of the call's storage.
    if (used + 1 == capacity) {
      const std::size_t grown = std::min(most, capacity * 2);
      auto* larger = static_cast<char**>(scratch.take(grown * sizeof(char*)));
      if (larger == nullptr) {
        return std::unexpected(ReadFailure{napi_ok, true});
      }
      std::copy(items, items + used, larger);
      items = larger;
      capacity = grown;
    }
    items[used++] = text->data;
  }
  items[used] = nullptr;
  return TextList{items, used};
}

std::uint16_t clamp_dimension(std::int32_t value) {
  if (value <= 0) {
    return 0;
  }
  if (value >= 65535) {
    return 65535;
  }
  return static_cast<std::uint16_t>(value);
}

void keep_from_exec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) {
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

ResultObject::ResultObject(napi_env env) : env_(env) {
  status_ = napi_create_object(env_, &object_);
}

template <class Make>
ResultObject& ResultObject::add(const char* name, Make make) {
  if (status_ != napi_ok) {
    return *this;
  }
  napi_value member = nullptr;
  if ((status_ = make(&member)) == napi_ok) {
    status_ = napi_set_named_property(env_, object_, name, member);
  }
  return *this;
}

ResultObject& ResultObject::int32(const char* name, std::int32_t value) {
  return add(name, [&](napi_value* member) { return napi_create_int32(env_, value, member); });
}

ResultObject& ResultObject::int64(const char* name, std::int64_t value) {
  return add(name, [&](napi_value* member) { return napi_create_int64(env_, value, member); });
}

ResultObject& ResultObject::uint64(const char* name, std::uint64_t value) {
  return int64(name, static_cast<std::int64_t>(value));
}

ResultObject& ResultObject::string(const char* name, const char* data, std::size_t length) {
  return add(name, [&](napi_value* member) {
    return napi_create_string_utf8(env_, data, length, member);
  });
}

ResultObject& ResultObject::null(const char* name) {
  return add(name, [&](napi_value* member) { return napi_get_null(env_, member); });
}

ResultObject& ResultObject::value(const char* name, napi_value value) {
  return add(name, [&](napi_value* member) {
    *member = value;
    return napi_ok;
  });
}

}  // namespace caldermoss::termbridge

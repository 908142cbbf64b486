#pragma once

// Declaring a command: the body and the names of its arguments; `segment(name)` marks an id that
// the body puts into a route as one path segment.
//
//   constexpr auto kBindings = std::array{
//       bind<&save_project_secret>("save_project_secret",
//                                  {segment("projectId"), "key", "value", "description"}),
//       bind<&SidecarSupervisor::get_sidecar_health>("get_sidecar_health"),
//   };
//
// The body's parameters are taken from the call where the call is dispatched (on the handler's
// thread, before an asynchronous body's task starts): first the arguments in their order, then
// the rest in theirs. The first failure is the reply and the body does not run:
//   T& or const T&               the managed service T (see service_parameter)
//   std::string, bool, integers, double, std::vector<std::string>
//                                the next argument name; integers narrower than 64 bits are
//                                range-checked
//   an enumeration E (NamedEnum) one of its names, given as the name or as an object with that
//                                name as its only member, mapped to null
//   json::Value                  the argument as it came, of any JSON type, null included
//   std::optional<T>             any argument type above or a record: none when the argument is
//                                absent or null
//   secret::SecretString         a text argument, taken at once so the plain copy is zeroed
//   a type with from_json_arg    a record argument: static std::expected<T, std::string>
//                                from_json_arg(const json::Value&), its text the error's detail
//   a type with from_call        read its own way, for work that must happen at dispatch:
//                                static std::expected<T, std::string> from_call(const Call&,
//                                std::string_view argument_name)
//   platform::Window             the calling window
//   platform::App                the application
//   std::stop_token              requested when the runtime shuts down
//   const platform::Payload&     the arguments as they came (a raw body included)
// A member function is a body whose first parameter is its object, taken as a service.
// The body answers a JSON value, something with an ADL to_json, or std::expected of either with
// an error text (or, where the page must tell failures apart, an error JSON value, passed on as
// it is).
//
// For bindings sources only: it includes nlohmann's full header.

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "secret/secret_buffer.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
namespace detail {

template <class F>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> {
  using params = std::tuple<A...>;
};
template <class R, class... A>
struct signature<R (*)(A...) noexcept> : signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct signature<R (C::*)(A...)> {
  using params = std::tuple<C&, A...>;
};
template <class R, class C, class... A>
struct signature<R (C::*)(A...) noexcept> : signature<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct signature<R (C::*)(A...) const> {
  using params = std::tuple<const C&, A...>;
};
template <class R, class C, class... A>
struct signature<R (C::*)(A...) const noexcept> : signature<R (C::*)(A...) const> {};

template <class T>
concept read_from_call = requires(const Call& call, std::string_view name) {
  { T::from_call(call, name) } -> std::same_as<std::expected<T, std::string>>;
};
template <class T>
concept record = requires(const json::Value& value) {
  { T::from_json_arg(value) } -> std::same_as<std::expected<T, std::string>>;
};

enum class Kind { service, payload, stop, window, app, argument };

template <class A>
consteval Kind kind_of() {
  using P = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<P, platform::Payload>) {
    static_assert(std::is_same_v<A, const platform::Payload&>, "take the payload as a const&");
    return Kind::payload;
  } else if constexpr (std::is_same_v<P, std::stop_token>) {
    return Kind::stop;
  } else if constexpr (std::is_same_v<P, platform::Window>) {
    return Kind::window;
  } else if constexpr (std::is_same_v<P, platform::App>) {
    return Kind::app;
  } else if constexpr (std::is_lvalue_reference_v<A>) {
    return Kind::service;
  } else {
    static_assert(!std::is_reference_v<A>, "take arguments by value");
    return Kind::argument;
  }
}

// What is kept of a parameter between the call's dispatch and the body's run.
template <class A, Kind = kind_of<A>()>
struct held {
  using type = std::remove_cvref_t<A>;
};
template <class A>
struct held<A, Kind::service> {
  using type = std::shared_ptr<std::remove_cvref_t<A>>;
};
template <class A>
struct held<A, Kind::payload> {
  using type = std::monostate;
};
template <class A>
struct held<A, Kind::stop> {
  using type = std::monostate;
};
template <class A>
using held_t = typename held<A>::type;

template <class P>
std::unexpected<std::string> out_of_range(const Call& call, std::string_view name) {
  return std::unexpected(platform::invalid_args_text(
      call.command(), name,
      fmt::format("expected an integer from {} to {}", std::numeric_limits<P>::min(),
                  std::numeric_limits<P>::max())));
}

template <class P>
std::expected<P, std::string> range_checked(const Call& call, std::string_view name, auto value) {
  if (!std::in_range<P>(value))
    return out_of_range<P>(call, name);
  return static_cast<P>(value);
}

// Read at 64 bits, then narrowed with a range check. A narrower type names its own range when
// the value is no such integer at all (-1, 2.5, "5"), not the 64-bit type it was read as.
template <class P>
std::expected<P, std::string> read_integer(const Call& call, std::string_view name) {
  auto wide = [&] {
    if constexpr (std::is_unsigned_v<P>)
      return platform::arg_u64(call.invoke(), name);
    else
      return platform::arg_i64(call.invoke(), name);
  }();
  if constexpr (std::is_same_v<P, typename decltype(wide)::value_type>) {
    return wide;
  } else {
    if (!wide && platform::optional_arg_json(call.invoke(), name).value_or(std::nullopt))
      return out_of_range<P>(call, name);
    CALDERMOSS_TRY(n, std::move(wide));
    return range_checked<P>(call, name, n);
  }
}

template <class T>
struct optional_of : std::false_type {};
template <class T>
struct optional_of<std::optional<T>> : std::true_type {};

std::expected<std::vector<std::string>, std::string> read_strings(const Call& call,
                                                                  std::string_view name);

// The index of the name the argument spells among `names`, or the invalid-argument text.
std::expected<std::size_t, std::string> read_name(const Call& call, std::string_view name,
                                                  std::span<const std::string_view> names);

template <class P>
std::expected<P, std::string> read_argument(const Call& call, std::string_view name) {
  const platform::Invoke& invoke = call.invoke();
  if constexpr (read_from_call<P>) {
    return P::from_call(call, name);
  } else if constexpr (std::is_same_v<P, std::vector<std::string>>) {
    return read_strings(call, name);
  } else if constexpr (optional_of<P>::value && !std::is_same_v<P, std::optional<std::string>>) {
    CALDERMOSS_TRY(given, platform::optional_arg_json(invoke, name));
    if (!given)
      return P{};
    CALDERMOSS_TRY(value, read_argument<typename P::value_type>(call, name));
    return P{std::move(value)};
  } else if constexpr (std::is_same_v<P, std::string>) {
    return platform::arg_string(invoke, name);
  } else if constexpr (std::is_same_v<P, std::optional<std::string>>) {
    return platform::optional_arg_string(invoke, name);
  } else if constexpr (std::is_same_v<P, json::Value>) {
    return platform::arg_json(invoke, name);
  } else if constexpr (std::is_same_v<P, secret::SecretString>) {
    CALDERMOSS_TRY(text, platform::arg_string(invoke, name));
    return secret::SecretString::take(text);
  } else if constexpr (std::is_same_v<P, bool>) {
    return platform::arg_bool(invoke, name);
  } else if constexpr (std::is_same_v<P, double>) {
    return platform::arg_f64(invoke, name);
  } else if constexpr (std::is_integral_v<P>) {
    return read_integer<P>(call, name);
  } else if constexpr (named_enum::NamedEnum<P>) {
    CALDERMOSS_TRY(index, read_name(call, name, enum_names(P{})));
    return static_cast<P>(index);
  } else if constexpr (record<P>) {
    CALDERMOSS_TRY(value, platform::arg_json(invoke, name));
    auto read = P::from_json_arg(value);
    if (!read)
      return std::unexpected(platform::invalid_args_text(call.command(), name, read.error()));
    return read;
  } else {
    static_assert(sizeof(P) == 0, "no way to take this parameter from a call");
  }
}

template <class A>
std::expected<held_t<A>, std::string> take(const Call& call, std::string_view name) {
  using P = std::remove_cvref_t<A>;
  constexpr Kind kind = kind_of<A>();
  if constexpr (kind == Kind::service)
    return call.state<P>(service_parameter<P>::name);
  else if constexpr (kind == Kind::payload || kind == Kind::stop)
    return std::monostate{};
  else if constexpr (kind == Kind::window)
    return call.window("window");
  else if constexpr (kind == Kind::app)
    return std::expected<platform::App, std::string>(call.app());
  else
    return read_argument<P>(call, name);
}

template <class A>
decltype(auto) pass(held_t<A>& held, Call& call) {
  constexpr Kind kind = kind_of<A>();
  if constexpr (kind == Kind::service)
    return static_cast<A>(*held);
  else if constexpr (kind == Kind::payload)
    return static_cast<const platform::Payload&>(call.invoke().message.payload);
  else if constexpr (kind == Kind::stop)
    return std::stop_token(call.stop_token());
  else
    return std::move(held);
}

// For each parameter, the index of its argument name (arguments only).
template <class Params>
consteval auto argument_slots() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::array<std::size_t, sizeof...(I) + 1> slots{};
    std::size_t next = 0;
    ((slots[I] = next, next += kind_of<std::tuple_element_t<I, Params>>() == Kind::argument), ...);
    slots[sizeof...(I)] = next;  // the count
    return slots;
  }
  (std::make_index_sequence<std::tuple_size_v<Params>>());
}

template <class V>
json::Value to_value(V&& value) {
  using P = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<P, json::Value>)
    return std::forward<V>(value);
  else if constexpr (requires {
                       { to_json(value) } -> std::convertible_to<json::Value>;
                     })
    return to_json(value);
  else
    return json::Value(std::forward<V>(value));
}

template <class T>
struct is_expected : std::false_type {};
template <class V, class E>
struct is_expected<std::expected<V, E>> : std::true_type {};

template <class R>
Reply to_reply(R&& result) {
  if constexpr (is_expected<std::remove_cvref_t<R>>::value) {
    if (!result)
      return std::unexpected(json::Value(std::move(result.error())));
    return to_value(std::move(*result));
  } else {
    return to_value(std::forward<R>(result));
  }
}

template <auto F>
std::expected<Ready, std::string> prepare(const Binding& binding, Call& call) {
  using Params = typename signature<decltype(F)>::params;
  constexpr auto slots = argument_slots<Params>();
  return [&]<std::size_t... I>(std::index_sequence<I...>)->std::expected<Ready, std::string> {
    std::tuple<std::optional<held_t<std::tuple_element_t<I, Params>>>...> held;
    std::string failure;
    bool ok = true;
    [[maybe_unused]] const auto take_one = [&]<std::size_t J>(bool arguments) {
      using A = std::tuple_element_t<J, Params>;
      if (!ok || arguments != (kind_of<A>() == Kind::argument))
        return;
      auto value = take<A>(call, binding.arguments[slots[J]]);
      if constexpr (kind_of<A>() == Kind::argument) {
        if (value) {
          if (auto checked = check_segment(binding, slots[J], call); !checked)
            value = std::unexpected(std::move(checked.error()));
        }
      }
      if (value) {
        std::get<J>(held).emplace(std::move(*value));
      } else {
        failure = std::move(value.error());
        ok = false;
      }
    };
    // Every argument is checked before any service is looked up.
    (take_one.template operator()<I>(true), ...);
    (take_one.template operator()<I>(false), ...);
    if (!ok)
      return std::unexpected(std::move(failure));
    return Ready([held = std::move(held)](Call& running) mutable -> Reply {
      return to_reply(
          std::invoke(F, pass<std::tuple_element_t<I, Params>>(*std::get<I>(held), running)...));
    });
  }
  (std::make_index_sequence<std::tuple_size_v<Params>>());
}

template <auto F>
consteval Binding make(CommandName name, std::initializer_list<ArgumentName> arguments,
                       Shape shape) {
  using Params = typename signature<decltype(F)>::params;
  constexpr std::size_t count = argument_slots<Params>().back();
  static_assert(count <= kMaxArguments, "too many arguments for one command");
  if (arguments.size() != count)
    throw "give one name per argument parameter of the body";
  Binding binding{name, shape, {}, {}, &prepare<F>};
  std::size_t i = 0;
  for (const ArgumentName& argument : arguments) {
    binding.arguments[i] = argument.name;
    binding.segments[i] = argument.rule;
    ++i;
  }
  return binding;
}

}  // namespace detail

// A command whose body runs as a task of the async runtime.
template <auto F>
consteval Binding bind(CommandName name, std::initializer_list<ArgumentName> arguments = {}) {
  return detail::make<F>(name, arguments, Shape::asynchronous);
}

// A short command whose body has run when the handler returns.
template <auto F>
consteval Binding bind_synchronous(CommandName name,
                                   std::initializer_list<ArgumentName> arguments = {}) {
  return detail::make<F>(name, arguments, Shape::synchronous);
}

}  // namespace caldermoss::command_binding

#pragma once

// Every import record is decoded strictly and then checked with `valid()` before anything acts on
// it, stores it or shows it. `valid()` reads the record only and answers yes or no.

#include <concepts>
#include <optional>
#include <vector>

namespace caldermoss::imports::types {

template <class T>
concept Validate = requires(const T& record) {
  { record.valid() } -> std::same_as<bool>;
};

template <Validate T>
bool valid(const T& record) {
  return record.valid();
}

// Absent, or present and valid.
template <class T>
requires Validate<T> || requires(const T& r) {
  valid(r);
}
bool valid(const std::optional<T>& record) {
  return !record || valid(*record);
}

// Every element valid; an empty list is valid.
template <class T>
requires Validate<T> || requires(const T& r) {
  valid(r);
}
bool valid(const std::vector<T>& records) {
  for (const auto& r : records) {
    if (!valid(r))
      return false;
  }
  return true;
}

}  // namespace caldermoss::imports::types

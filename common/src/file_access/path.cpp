/*
 * Checks names and paths as text and resolves paths against the file system. component() judges
 * one name and portable() applies it to each part of a slash-separated path, while canonicalize()
 * and real_base() hand the system's errors back as error codes. Nothing here keeps state.
 */
#include "file_access/path.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "text/text.hpp"

namespace caldermoss::file_access {

std::expected<std::string, Fault> component(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(faults::unsafe_path());
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\')
      return std::unexpected(faults::unsafe_path());
  }
  return std::string(name);
}

std::expected<std::filesystem::path, std::error_code> canonicalize(
    const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result itself, so the deleter must be free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

std::expected<std::filesystem::path, std::error_code> real_base(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  // Accepts a path whose tail does not exist yet, where realpath would fail.
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec)
    return std::unexpected(ec);
  if (!real.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return real;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native())
      return false;
  }
  // Both must run out together: /a is only a prefix of /a/b, and a trailing slash counts as one
  // more, empty component.
  return ia == a.end() && ib == b.end();
}

std::expected<std::string, Fault> path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!text::is_valid_utf8(text))
    return std::unexpected(faults::unsafe_path());
  return text;
}

}  // namespace caldermoss::file_access

namespace caldermoss::file_access::faults {

std::expected<void, Fault> portable(std::string_view relative) {
  if (relative.empty() || relative.size() > 4096)
    return std::unexpected(unsafe_path());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    // A leading, trailing or doubled slash gives an empty segment, which component() refuses:
    // "a//b" splits into "a", "" and "b".
    const std::string_view segment = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!component(segment))
      return std::unexpected(unsafe_path());
    if (slash == std::string_view::npos)
      return {};
    start = slash + 1;
  }
}

}  // namespace caldermoss::file_access::faults

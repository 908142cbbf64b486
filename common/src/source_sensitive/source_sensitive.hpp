#pragma once

// Which source files may carry the user's secrets. Pure rules on a path or on a file's bytes; no
// file access. Every doubt answers "sensitive".

#include <cstdint>
#include <optional>
#include <string_view>

namespace caldermoss::source_sensitive {

// Callers compare the numbers (4 and 5 together, for one), so the values are fixed.
enum class SensitivityClass : std::uint8_t {
  ordinary = 0,
  environment_template = 1,  // its content decides: template_is_reference
  npm_config = 2,            // its content decides: npm_is_reference
  sensitive = 3,
  generated = 4,     // generated, cache or dependency content
  git_metadata = 5,  // inside a .git directory
};

// The class of a relative "/"-separated path, judged in full Unicode lower case.
SensitivityClass classify(std::string_view path);

// A value (already trimmed and unquoted) that only stands in for a real one: empty, ${NAME},
// <NAME>, your_something, or one of a few fixed words.
bool placeholder(std::string_view value);

// The bytes as text when they can be judged line by line: at most 4 MiB, UTF-8, and no NUL,
// backtick or "$(" that a shell could expand.
std::optional<std::string_view> bounded_text(std::string_view bytes);
inline constexpr std::size_t kBoundedTextMax = 4194304;

// An https address with a host and no user, password, query or fragment.
bool registry_url(std::string_view text);

// An .npmrc holding only harmless settings, registry addresses and placeholder credentials.
bool npm_is_reference(std::string_view bytes);

// An environment template whose every assignment is a placeholder or a harmless value.
bool template_is_reference(std::string_view bytes);

// The local address of the examples in templates; under .invalid, so it never resolves.
inline constexpr std::string_view kTemplateExampleHost = "example.invalid";

// A directory where environment files are looked for: at most 15 components, none of them an
// output or vendor directory, and neither it nor a leading part of it generated or Git metadata.
// The source root ("") qualifies.
bool environment_directory(std::string_view path);

// An environment file (".env" or ".env.*", any ASCII case) in such a directory.
bool environment_path(std::string_view path);

// A Git LFS pointer: the version line of the v1 pointer format, then a line break.
bool lfs_pointer(std::string_view bytes);

}  // namespace caldermoss::source_sensitive

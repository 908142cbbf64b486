/*
 * Sorts source paths into sensitivity classes and judges whether configuration text is harmless
 * enough to be treated as a reference. classify works on the path alone; for its two
 * content-dependent classes, npm_is_reference and template_is_reference take the bytes through
 * bounded_text, cut them into trimmed lines and accept the file only if every line passes. Both
 * line checks are allowlists that lean on placeholder and on the redactor leaving text unchanged.
 * environment_path finds environment files by name and hands their directory to
 * environment_directory, which calls classify on each leading part. Nothing here keeps state, and
 * string views point into the caller's text.
 */
#include "source_sensitive/source_sensitive.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "redaction/redaction.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unicode/unicode.hpp"
#include "url/url.hpp"

namespace caldermoss::source_sensitive {
namespace {

// The comparison is exact, so the tables are written in lower case and callers fold their text
// before asking.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Empty pieces are kept and the result has at least one element: "a//b" gives "a", "" and "b", and
// "" gives a single "". classify relies on this when it calls back(). The pieces are views into s,
// which must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = s.find(separator, begin);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(begin));
      return parts;
    }
    parts.push_back(s.substr(begin, at - begin));
    begin = at + 1;
  }
}

// Compared with the last path component only, as a whole name.
constexpr std::array<std::string_view, 17> kSecretNames = {".netrc",
                                                           ".pypirc",
                                                           "id_rsa",
                                                           "id_ecdsa",
                                                           "id_ed25519",
                                                           "auth.json",
                                                           ".claude.json",
                                                           "secrets.yml",
                                                           "secrets.yaml",
                                                           "secrets.json",
                                                           "credentials.yml",
                                                           "credentials.yaml",
                                                           "credentials.json",
                                                           "credentials.toml",
                                                           ".credentials.json",
                                                           ".git-credentials",
                                                           "settings.local.json"};

// Compared with every component, the last one included, so both "home/.ssh/config" and a plain
// file named ".ssh" match.
constexpr std::array<std::string_view, 6> kSecretDirectories = {".ssh",   ".aws",    ".kube",
                                                                ".azure", ".gcloud", ".secrets"};

constexpr std::array<std::string_view, 14> kGeneratedDirectories = {
    "node_modules", "venv",        ".venv",       ".next",        ".nuxt",
    ".expo",        ".cache",      ".turbo",      "coverage",     "__pycache__",
    ".mypy_cache",  ".ruff_cache", ".pnpm-store", ".pytest_cache"};

// These names also begin with ".env.", so classify must test this table before its general
// environment file rule.
constexpr std::array<std::string_view, 4> kTemplateNames = {".env.dist", ".env.sample",
                                                            ".env.example", ".env.template"};

// ASCII letters, digits and underscore, not starting with a digit. The empty check must come first
// because front() and begin() + 1 need at least one character.
bool is_identifier(std::string_view s) {
  if (s.empty())
    return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(s.front()) && s.front() != '_')
    return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return letter(c) || digit(c) || c == '_'; });
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts code points so that a length rule sees one accented letter as one character; if no count
// is available, the byte count stands in.
std::size_t characters(std::string_view s) {
  return text::code_point_count(s).value_or(s.size());
}

// The redactor serves as a detector: if its output equals its input, it found nothing to hide.
bool redaction_keeps(std::string_view s) {
  return redaction::redact_secret_text(s) == s;
}

// Lines split at LF (a CR before the LF goes with it), each trimmed of Unicode white space.
std::vector<std::string_view> judged_lines(std::string_view text) {
  // Text ending in a line feed yields a final empty line, which both line checks accept.
  std::vector<std::string_view> lines = split(text, '\n');
  for (auto& line : lines)
    line = text::trim(line);
  return lines;
}

// One pair of matching quotes around a value of at least two characters comes off.
std::string_view unquoted(std::string_view value) {
  // The size test keeps a lone quote, which is its own front and back, from making size() - 2 wrap
  // around. A value of "" in quotes becomes empty and so counts as a placeholder.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool local_example_url(std::string_view value) {
  auto parsed = url::parse(value);
  if (!parsed)
    return false;
  // User, password, query and fragment could each carry a secret even on a local host, so one of
  // them is enough to refuse the address.
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment) {
    return false;
  }
  return parsed->host == "localhost" || parsed->host == "127.0.0.1" ||
         parsed->host == kTemplateExampleHost;
}

// Compared with the part of an already lower-cased key after its last colon, so "_authToken" in a
// file matches "_authtoken" here.
constexpr std::array<std::string_view, 6> kCredentialSettings = {
    "_auth", "token", "password", "username", "_password", "_authtoken"};

constexpr std::array<std::string_view, 15> kBooleanSettings = {"fund",
                                                               "audit",
                                                               "strict-ssl",
                                                               "save-exact",
                                                               "always-auth",
                                                               "package-lock",
                                                               "engine-strict",
                                                               "ignore-scripts",
                                                               "prefer-offline",
                                                               "shamefully-hoist",
                                                               "auto-install-peers",
                                                               "link-workspace-packages",
                                                               "strict-peer-dependencies",
                                                               "shared-workspace-lockfile",
                                                               "manage-package-manager-versions"};

// Accepts a line only when its setting is known and its value has the expected form; a single
// refused line makes npm_is_reference refuse the file.
bool npm_line_passes(std::string_view line) {
  if (line.empty())
    return true;
  // Comments are checked too, since a real token may sit in a commented-out line.
  if (line.front() == '#' || line.front() == ';')
    return redaction_keeps(line);
  // Splitting at the first "=" leaves later ones in the value, as in a URL or padded Base64.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return false;
  const std::string key = text::ascii_lower(text::trim(line.substr(0, equals)));
  const std::string_view value = unquoted(text::trim(line.substr(equals + 1)));
  // This runs before the rules for single settings, so text the redactor would change is refused
  // whatever the setting.
  if (!redaction_keeps(value) || !redaction_keeps(key))
    return false;

  // The last colon separates prefix and setting, because the prefix may hold a port:
  // "//localhost:4873/:_authtoken" splits into "//localhost:4873/" and "_authtoken". Without a
  // colon the whole key is the setting.
  const std::size_t colon = key.rfind(':');
  const std::string_view setting =
      colon == std::string::npos ? std::string_view(key) : std::string_view(key).substr(colon + 1);
  // Without a colon both sizes are equal and the prefix is never cut. A key that starts with its
  // only colon counts as prefixed, but its empty prefix fails both branches below.
  const bool prefixed = key.size() > setting.size();
  const bool credential = one_of(setting, kCredentialSettings);
  if (prefixed) {
    const std::string_view prefix = std::string_view(key).substr(0, colon);
    if (credential) {
      // A credential is only ever scoped to a well-formed https registry location.
      if (prefix.size() < 2 || !prefix.starts_with("//") ||
          !registry_url(std::string("https:") + std::string(prefix))) {
        return false;
      }
    } else {
      // Apart from credentials, only a package scope may prefix a setting, and only for its
      // registry, as in "@team:registry".
      if (setting != "registry" || !prefix.starts_with('@'))
        return false;
      const std::string_view scope = prefix.substr(1);
      const bool plain = std::all_of(scope.begin(), scope.end(), [](char c) {
        return ascii_alnum(c) || c == '.' || c == '_' || c == '-';
      });
      if (!plain)
        return false;
    }
  }

  // A well-formed location is not enough: the credential's value must still be a placeholder, and
  // an empty one qualifies.
  if (credential)
    return placeholder(value);
  if (setting == "registry")
    return registry_url(value);
  if (one_of(setting, kBooleanSettings))
    return value == "true" || value == "false";
  // One to nine digits pass; all_digits refuses the empty value. The largest, 999999999, still
  // fits in a signed 32-bit integer.
  if (setting == "fetch-retries" || setting == "fetch-timeout" || setting == "network-concurrency")
    return value.size() <= 9 && all_digits(value);
  if (setting == "node-linker")
    return value == "pnp" || value == "hoisted" || value == "isolated";
  if (setting == "save-prefix")
    return value.empty() || value == "^" || value == "~";
  // A setting without a rule above is refused, so supporting a new one means adding it explicitly.
  return false;
}

// Looked for anywhere inside the lower-cased variable name, which errs towards refusal: "API_KEY"
// matches "key", and so does "MONKEY_COUNT".
constexpr std::array<std::string_view, 10> kSecretWords = {
    "secret", "token", "password", "credential", "private",
    "key",    "auth",  "pass",     "connection", "dsn"};

constexpr std::array<std::string_view, 8> kHarmlessValues = {
    "true", "false", "test", "info", "debug", "localhost", "production", "development"};

// The order matters: placeholders pass for any variable name, then the redactor and the secret
// words can refuse, and only what remains is compared with the harmless forms.
bool template_line_passes(std::string_view line) {
  if (line.empty())
    return true;
  if (line.front() == '#')
    return redaction_keeps(line);
  // Takes off the seven characters of "export ", so the rest is judged like a plain assignment.
  if (line.size() > 6 && line.starts_with("export "))
    line.remove_prefix(7);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return false;
  const std::string_view name = text::trim(line.substr(0, equals));
  if (!is_identifier(name))
    return false;
  const std::string_view value = unquoted(text::trim(line.substr(equals + 1)));
  // Tested before the name is looked at, so API_KEY=changeme passes while API_KEY=test is refused
  // further down, although "test" is a harmless value.
  if (placeholder(value))
    return true;
  if (!redaction_keeps(value))
    return false;
  // A variable of this kind may only ever hold a placeholder.
  const std::string lower_name = text::ascii_lower(name);
  for (std::string_view word : kSecretWords) {
    if (lower_name.find(word) != std::string::npos)
      return false;
  }
  // Numbers pass only after the name check: PORT=3000 is accepted, but API_TOKEN=3000 has already
  // been refused.
  if (all_digits(value))
    return true;
  // The view refers to a temporary string that lives until the end of this full expression, which
  // covers the whole search.
  if (one_of(std::string_view(text::ascii_lower(value)), kHarmlessValues))
    return true;
  return local_example_url(value);
}

}  // namespace

// The first matching rule wins, so the order of the tests is part of the result.
SensitivityClass classify(std::string_view path) {
  // The parts below are views into this string, so it has to stay alive and unchanged until the
  // function returns.
  const std::string lower = unicode::full_lower(path);
  const std::vector<std::string_view> parts = split(lower, '/');
  const std::string_view name = parts.back();
  const auto any_part = [&](auto&& test) { return std::any_of(parts.begin(), parts.end(), test); };

  // Comes first so that ".git/.env" is Git metadata, not a sensitive file.
  if (any_part([](std::string_view p) { return p == ".git"; }))
    return SensitivityClass::git_metadata;
  if (any_part([](std::string_view p) { return p == ".caldermoss-preview"; }))
    return SensitivityClass::sensitive;
  if (one_of(name, kTemplateNames))
    return SensitivityClass::environment_template;
  if (name == ".npmrc")
    return SensitivityClass::npm_config;
  // Reached only by names that are not templates: ".env.production" is sensitive, ".env.example"
  // has already returned.
  if (name == ".env" || name.starts_with(".env."))
    return SensitivityClass::sensitive;
  if (one_of(name, kSecretNames))
    return SensitivityClass::sensitive;
  // A bare ".key" or ".pem" counts as well, since the suffix may be the whole name.
  if (name.size() >= 4 && (name.ends_with(".pem") || name.ends_with(".p12") ||
                           name.ends_with(".pfx") || name.ends_with(".key"))) {
    return SensitivityClass::sensitive;
  }
  if (any_part([](std::string_view p) { return one_of(p, kSecretDirectories); }))
    return SensitivityClass::sensitive;
  // Docker's login file only where Docker itself keeps it, at the root of a home-like folder.
  if (lower == ".docker/config.json")
    return SensitivityClass::sensitive;
  if (name.starts_with("service-account"))
    return SensitivityClass::sensitive;
  // Tested after the secret rules, so "node_modules/a/id_rsa" stays sensitive instead of
  // disappearing into the generated class.
  if (any_part([](std::string_view p) { return one_of(p, kGeneratedDirectories); }))
    return SensitivityClass::generated;
  return SensitivityClass::ordinary;
}

bool placeholder(std::string_view value) {
  if (value.empty())
    return true;
  const std::size_t length = characters(value);
  // A single character stands for nothing recognisable and is refused, while the empty value above
  // passes.
  if (length == 1)
    return false;
  // Four characters is the shortest form, "${A}": substr(2, 4 - 3) leaves "A". "${}" is too short,
  // and "${A:-x}" fails because its inside is no identifier.
  if (length >= 4 && value.starts_with("${") && value.ends_with('}') &&
      is_identifier(value.substr(2, value.size() - 3))) {
    return true;
  }
  constexpr std::array<std::string_view, 8> kWords = {
      "xxx", "todo", "dummy", "example", "changeme", "change_me", "replace_me", "placeholder"};
  const std::string lower = text::ascii_lower(value);
  if (one_of(std::string_view(lower), kWords))
    return true;
  // The bare "your_" already passes at five characters. Limiting the rest to letters, digits, "_"
  // and "-" keeps spaces and other punctuation out.
  if (length >= 5 && (lower.starts_with("your_") || lower.starts_with("your-")) &&
      std::all_of(value.begin(), value.end(),
                  [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; })) {
    return true;
  }
  // "<A>" is the shortest match; substr(1, 3 - 2) leaves "A".
  return length >= 3 && value.starts_with('<') && value.ends_with('>') &&
         is_identifier(value.substr(1, value.size() - 2));
}

// Returns the same view it was given, so the result is valid only as long as the caller's bytes.
// Exactly kBoundedTextMax bytes are still accepted.
std::optional<std::string_view> bounded_text(std::string_view bytes) {
  if (bytes.size() > kBoundedTextMax || !text::is_valid_utf8(bytes))
    return std::nullopt;
  // Only "$(" is refused, not every dollar sign, so "${NAME}" placeholders still reach the line
  // checks.
  if (bytes.find('\0') != std::string_view::npos || bytes.find('`') != std::string_view::npos ||
      bytes.find("$(") != std::string_view::npos) {
    return std::nullopt;
  }
  return bytes;
}

// Serves both registry values and, with "https:" put in front, the location that scopes a
// credential in npm_line_passes.
bool registry_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty())
    return false;
  return parsed->username.empty() && parsed->password.empty() && !parsed->query &&
         !parsed->fragment;
}

// Text that cannot be judged counts as no reference. An empty file is one empty line and passes.
bool npm_is_reference(std::string_view bytes) {
  const auto text = bounded_text(bytes);
  if (!text)
    return false;
  const auto lines = judged_lines(*text);
  return std::all_of(lines.begin(), lines.end(), npm_line_passes);
}

bool template_is_reference(std::string_view bytes) {
  const auto text = bounded_text(bytes);
  if (!text)
    return false;
  const auto lines = judged_lines(*text);
  return std::all_of(lines.begin(), lines.end(), template_line_passes);
}

bool environment_directory(std::string_view path) {
  if (path.empty())
    return true;
  const std::vector<std::string_view> parts = split(path, '/');
  // Empty components count towards the limit too, since split keeps them.
  if (parts.size() > 15)
    return false;
  constexpr std::array<std::string_view, 5> kOutputDirectories = {"out", "dist", "build", "target",
                                                                  "vendor"};
  std::size_t end = 0;
  // Every leading part is classified because a secret directory can hide a generated one:
  // "node_modules/.aws" as a whole is sensitive, but its first part alone is generated and refuses
  // the path. A part that is merely sensitive does not refuse it.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (one_of(std::string_view(text::ascii_lower(parts[i])), kOutputDirectories))
      return false;
    // Grows to the end of the current component, counting the separator from the second on: for
    // "app/web" it is 3, then 3 + 1 + 3 = 7.
    end += parts[i].size() + (i == 0 ? 0 : 1);
    const SensitivityClass c = classify(path.substr(0, end));
    if (c == SensitivityClass::generated || c == SensitivityClass::git_metadata)
      return false;
  }
  return true;
}

bool environment_path(std::string_view path) {
  // "app/.env" splits into the name ".env" and the directory "app"; without a slash the directory
  // is the empty source root.
  const std::size_t slash = path.rfind('/');
  const std::string name =
      text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name != ".env" && !name.starts_with(".env."))
    return false;
  return environment_directory(slash == std::string_view::npos ? std::string_view()
                                                               : path.substr(0, slash));
}

bool lfs_pointer(std::string_view bytes) {
  constexpr std::string_view kVersion = "version https://git-lfs.github.com/spec/v1";
  // Fails the build if an edit changes the length of the version line.
  static_assert(kVersion.size() == 42);
  if (!bytes.starts_with(kVersion))
    return false;
  const std::string_view rest = bytes.substr(kVersion.size());
  // Requiring the break rejects longer text such as a version ending in "v10", and also a file
  // that stops right after the version.
  return rest.starts_with('\n') || rest.starts_with("\r\n");
}

}  // namespace caldermoss::source_sensitive

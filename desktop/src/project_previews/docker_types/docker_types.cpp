/*
 * Converts a preview configuration between JSON and typed records, checks it against fixed limits,
 * and derives digests from it. Reading checks shape and types alone, so a record that parsed must
 * still pass valid() with the approved secret keys before its contents meet the rules. While
 * reading, the address of each free-form map is collected in FreeMaps; check_repeats later uses
 * those addresses to accept repeated keys inside such maps and refuse them elsewhere. Writing
 * produces the text that configuration_digest hashes, so the output format is part of the digest.
 */
#include "project_previews/docker_types/docker_types.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::project_previews::docker_types {

namespace {

using json::ObjectReader;
using json::ReadError;
using json::ReadErrorKind;
using json::UnknownMembers;
using json::Value;

template <class T>
using Read = std::expected<T, ReadError>;

// Joins a path for error messages: "build" and "args" give "build.args", while an empty path gives
// just the name, without a leading dot.
std::string below(std::string_view path, std::string_view name) {
  if (path.empty())
    return std::string(name);
  return std::string(path) + "." + std::string(name);
}

Read<std::vector<std::string>> strings(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(array, r.array(name));
  return array.strings();
}

// Keeps a missing list apart from an empty one: the first comes back as nullopt, the second as an
// empty vector. service_json keeps the difference by omitting the first and writing [] for the
// second.
Read<std::optional<std::vector<std::string>>> optional_strings(ObjectReader& r,
                                                               std::string_view name) {
  CALDERMOSS_TRY(array, r.optional_array(name));
  if (!array)
    return std::optional<std::vector<std::string>>{};
  CALDERMOSS_TRY(items, array->strings());
  return std::optional<std::vector<std::string>>{std::move(items)};
}

// Keys of a map come once here: the parser already kept the last of a repeated key.
template <class T, class F>
Read<std::map<std::string, T>> read_map(const Value& value, const std::string& path, F&& read_value,
                                        FreeMaps* free) {
  if (!value.is_object())
    return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected an object", path});
  // Records the node's address, not a copy, so the parsed document must stay in place until
  // check_repeats has run. A null pointer means the caller has no repeats to check.
  if (free != nullptr)
    free->push_back(&value);
  std::map<std::string, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    CALDERMOSS_TRY(item, read_value(it.value(), below(path, it.key())));
    out.insert_or_assign(it.key(), std::move(item));
  }
  return out;
}

Read<std::string> text_value(const Value& value, const std::string& path) {
  return json::as_string(value, path);
}

// The kind decides which other members are read. The reader is opened to reject unknown members,
// so {"kind": "value", "value": "x", "key": "y"} is refused rather than having its key ignored.
Read<DockerEnvironment> read_environment(const Value& value, const std::string& path) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject, path));
  CALDERMOSS_TRY(kind, r.string("kind"));
  DockerEnvironment out;
  if (kind == "value") {
    CALDERMOSS_TRY(text, r.string("value"));
    out.kind = DockerEnvironment::Value{std::move(text)};
  } else if (kind == "secret") {
    CALDERMOSS_TRY(key, r.string("key"));
    out.kind = DockerEnvironment::Secret{std::move(key)};
  } else if (kind == "service") {
    DockerEnvironment::Service service;
    CALDERMOSS_TRY_ASSIGN(service.service, r.string("service"));
    CALDERMOSS_TRY_ASSIGN(service.scheme, r.string("scheme"));
    // The 16-bit type caps the port at 65535. Zero still parses and is refused later by
    // environment_valid.
    CALDERMOSS_TRY_ASSIGN(service.port, r.integer<std::uint16_t>("port"));
    CALDERMOSS_TRY_ASSIGN(service.path, r.string("path"));
    out.kind = std::move(service);
  } else {
    return std::unexpected(
        ReadError::invalid(r.member_path("kind"), "expected value, secret or service"));
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<DockerBuild> read_build(const Value& value, const std::string& path, FreeMaps* free) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject, path));
  DockerBuild out;
  CALDERMOSS_TRY_ASSIGN(out.context, r.string("context"));
  CALDERMOSS_TRY_ASSIGN(out.dockerfile, r.optional_string("dockerfile"));
  CALDERMOSS_TRY_ASSIGN(out.dockerfileInline, r.optional_string("dockerfileInline"));
  CALDERMOSS_TRY_ASSIGN(out.target, r.optional_string("target"));
  // Missing and null args both leave the field unset, while {} gives an empty map that is written
  // back as {}.
  if (const Value* args = r.optional_value("args"); args != nullptr && !args->is_null()) {
    CALDERMOSS_TRY_ASSIGN(out.args,
                          read_map<std::string>(*args, r.member_path("args"), text_value, free));
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<DockerService> read_service(const Value& value, const std::string& path, FreeMaps* free) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject, path));
  DockerService out;
  CALDERMOSS_TRY_ASSIGN(out.name, r.string("name"));
  CALDERMOSS_TRY_ASSIGN(out.image, r.optional_string("image"));
  // Null is accepted here because service_json writes null for a service without a build, so its
  // output can be read back.
  if (const Value* build = r.optional_value("build"); build != nullptr && !build->is_null()) {
    CALDERMOSS_TRY_ASSIGN(out.build, read_build(*build, r.member_path("build"), free));
  }
  CALDERMOSS_TRY_ASSIGN(out.platform, r.optional_string("platform"));
  CALDERMOSS_TRY_ASSIGN(out.entrypoint, optional_strings(r, "entrypoint"));
  CALDERMOSS_TRY_ASSIGN(out.command, strings(r, "command"));
  // Taken as a raw value, not through an object reader, because its member names are free and
  // read_map needs the node itself to note its address.
  CALDERMOSS_TRY(environment, r.value("environment"));
  CALDERMOSS_TRY_ASSIGN(out.environment,
                        read_map<DockerEnvironment>(*environment, r.member_path("environment"),
                                                    read_environment, free));
  CALDERMOSS_TRY_ASSIGN(out.dependsOn, strings(r, "dependsOn"));
  CALDERMOSS_TRY_ASSIGN(out.healthCommand, strings(r, "healthCommand"));
  CALDERMOSS_TRY_ASSIGN(out.temporaryDirectories, strings(r, "temporaryDirectories"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Value strings_json(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& item : items)
    out.push_back(item);
  return out;
}

Value environment_json(const DockerEnvironment& environment) {
  Value out = Value::object();
  // Mirrors read_environment, and the last branch serves the service kind. A new kind needs a
  // branch here, in the reader and in environment_valid, or it would fall into the service branch.
  std::visit(
      [&out]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, DockerEnvironment::Value>) {
          out["kind"] = "value";
          out["value"] = v.value;
        } else if constexpr (std::is_same_v<V, DockerEnvironment::Secret>) {
          out["kind"] = "secret";
          out["key"] = v.key;
        } else {
          out["kind"] = "service";
          out["service"] = v.service;
          out["scheme"] = v.scheme;
          out["port"] = v.port;
          out["path"] = v.path;
        }
      },
      environment.kind);
  return out;
}

Value build_json(const DockerBuild& build) {
  Value out = Value::object();
  out["context"] = build.context;
  // Unset optional members are left out instead of written as null. The digest covers this text,
  // so changing that would change the digest of an unchanged configuration.
  if (build.dockerfile)
    out["dockerfile"] = *build.dockerfile;
  if (build.dockerfileInline)
    out["dockerfileInline"] = *build.dockerfileInline;
  if (build.target)
    out["target"] = *build.target;
  if (build.args) {
    Value args = Value::object();
    for (const auto& [key, value] : *build.args)
      args[key] = value;
    out["args"] = std::move(args);
  }
  return out;
}

Value service_json(const DockerService& service) {
  Value out = Value::object();
  out["name"] = service.name;
  // Image and build are written as null when unset, unlike platform and entrypoint, which are
  // omitted. Both forms feed the digest and need to stay as they are.
  out["image"] = service.image ? Value(*service.image) : Value(nullptr);
  out["build"] = service.build ? build_json(*service.build) : Value(nullptr);
  if (service.platform)
    out["platform"] = *service.platform;
  if (service.entrypoint)
    out["entrypoint"] = strings_json(*service.entrypoint);
  out["command"] = strings_json(service.command);
  Value environment = Value::object();
  for (const auto& [name, value] : service.environment)
    environment[name] = environment_json(value);
  out["environment"] = std::move(environment);
  out["dependsOn"] = strings_json(service.dependsOn);
  out["healthCommand"] = strings_json(service.healthCommand);
  out["temporaryDirectories"] = strings_json(service.temporaryDirectories);
  return out;
}

// ---- validation ----

bool lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool letter(char c) {
  return lower(c) || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool alnum(char c) {
  return letter(c) || digit(c);
}
bool one_of(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}
// A zero byte would cut the text short wherever it is later handled as a C string.
bool no_zero(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}
// Both bounds are inclusive and count bytes. Callers that look at the first character ask for a
// minimum of 1 and test this first, which keeps that access in range.
bool sized(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// Accepts "_A1" and refuses "1A", "A-B" and the empty name. Build argument names follow the same
// rule.
bool environment_name(std::string_view name) {
  if (!sized(name, 1, 128) || !(letter(name[0]) || name[0] == '_'))
    return false;
  return std::ranges::all_of(name, [](char c) { return alnum(c) || c == '_'; });
}

bool service_name(std::string_view name) {
  if (!sized(name, 1, 40) || !lower(name[0]))
    return false;
  return std::ranges::all_of(name, [](char c) { return lower(c) || digit(c) || c == '-'; });
}

// The first character must be a letter or digit, so a reference cannot start with a dash and be
// taken for a command-line option. The check covers characters and length, not the full grammar:
// "a::b" passes.
bool image_reference(std::string_view image) {
  if (!sized(image, 1, 300) || !alnum(image[0]))
    return false;
  return std::ranges::all_of(image, [](char c) { return alnum(c) || one_of(c, "-./:@_"); });
}

bool build_target(std::string_view target) {
  if (!sized(target, 1, 128) || !alnum(target[0]))
    return false;
  return std::ranges::all_of(target, [](char c) { return alnum(c) || one_of(c, "-._"); });
}

// An empty list passes, but an empty entry does not. The limits are 40 entries of 1 to 2000 bytes
// each.
bool argument_list(const std::vector<std::string>& entries) {
  return entries.size() <= 40 && std::ranges::all_of(entries, [](const std::string& entry) {
           return sized(entry, 1, 2000) && no_zero(entry);
         });
}

bool service_path(std::string_view path) {
  if (!sized(path, 1, 200) || path[0] != '/')
    return false;
  return std::ranges::all_of(path, [](char c) { return alnum(c) || one_of(c, "-./_"); });
}

// Accepts "/tmp/cache" and refuses "/", "/tmp/" and "/a//b". Dots are outside the permitted set,
// so "/a/../b" fails as well, and no separate test for parent segments is needed.
bool temporary_directory(std::string_view path) {
  if (!sized(path, 1, 200) || path[0] != '/')
    return false;
  std::string_view rest = path.substr(1);
  if (rest.empty())
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('/', start);
    // For the last segment end is npos, and substr clamps the huge length to what is left. With
    // "tmp/cache" the first turn has start 0 and end 3 and takes "tmp"; the second starts at 4 and
    // takes "cache".
    const std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() ||
        !std::ranges::all_of(segment, [](char c) { return alnum(c) || c == '_' || c == '-'; })) {
      return false;
    }
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

constexpr std::array<std::string_view, 3> kPlatforms = {"linux/amd64", "linux/arm64",
                                                        "linux/arm/v7"};
constexpr std::array<std::string_view, 7> kSchemes = {"http",  "https",   "ws",        "wss",
                                                      "redis", "mongodb", "postgresql"};

bool build_valid(const DockerBuild& build) {
  if (!relative(build.context))
    return false;
  // Equal answers mean both or neither are set, so exactly one of the file path and the inline
  // text must be given.
  if (build.dockerfile.has_value() == build.dockerfileInline.has_value())
    return false;
  if (build.dockerfile && !relative(*build.dockerfile))
    return false;
  if (build.dockerfileInline &&
      (!sized(*build.dockerfileInline, 1, 65536) || !no_zero(*build.dockerfileInline))) {
    return false;
  }
  if (build.target && !build_target(*build.target))
    return false;
  if (build.args) {
    if (build.args->size() > 40)
      return false;
    for (const auto& [key, value] : *build.args) {
      // An empty value is allowed, an empty key is not.
      if (!environment_name(key) || value.size() > 2000 || !no_zero(value))
        return false;
    }
  }
  return true;
}

// Literal values are limited in size, a secret must be among the approved keys, and a service
// reference must name a service of this preview. Such a reference may point at the service itself,
// and it does not count as a dependency in acyclic().
bool environment_valid(const DockerEnvironment& environment, const std::set<std::string>& names,
                       std::span<const std::string> approved_keys) {
  return std::visit(
      [&]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, DockerEnvironment::Value>) {
          return v.value.size() <= 2000 && no_zero(v.value);
        } else if constexpr (std::is_same_v<V, DockerEnvironment::Secret>) {
          return std::ranges::find(approved_keys, v.key) != approved_keys.end();
        } else {
          return names.contains(v.service) && v.port != 0 &&
                 std::ranges::find(kSchemes, v.scheme) != kSchemes.end() && service_path(v.path);
        }
      },
      environment.kind);
}

bool service_valid(const DockerService& service, const std::set<std::string>& names,
                   std::span<const std::string> approved_keys) {
  if (!service_name(service.name))
    return false;
  // As with the two Dockerfile forms, exactly one of image and build must be present.
  if (service.image.has_value() == service.build.has_value())
    return false;
  if (service.image && !image_reference(*service.image))
    return false;
  if (service.build && !build_valid(*service.build))
    return false;
  if (service.platform && std::ranges::find(kPlatforms, *service.platform) == kPlatforms.end()) {
    return false;
  }
  if ((service.entrypoint && !argument_list(*service.entrypoint)) ||
      !argument_list(service.command) || !argument_list(service.healthCommand)) {
    return false;
  }
  // Checks that the names exist, which leaves a service depending on itself to be caught by
  // acyclic().
  if (service.dependsOn.size() > 8 ||
      !std::ranges::all_of(service.dependsOn,
                           [&](const std::string& name) { return names.contains(name); })) {
    return false;
  }
  if (service.environment.size() > 100)
    return false;
  for (const auto& [name, value] : service.environment) {
    if (!environment_name(name) || !environment_valid(value, names, approved_keys))
      return false;
  }
  return service.temporaryDirectories.size() <= 10 &&
         std::ranges::all_of(service.temporaryDirectories,
                             [](const std::string& path) { return temporary_directory(path); });
}

// Repeatedly places the first service whose dependencies are all placed; a pass that places
// nothing means a cycle.
bool acyclic(const std::vector<DockerService>& services) {
  // With web needing api and api needing db, listed in that order, the rounds place db, then api,
  // then web. If a and b need each other, the first round places nothing and the answer is false.
  // Each successful round places exactly one service, so as many rounds as services are enough to
  // place them all. A service that names itself can never be placed.
  std::vector<bool> placed(services.size(), false);
  std::set<std::string> done;
  for (std::size_t round = 0; round < services.size(); ++round) {
    bool found = false;
    for (std::size_t i = 0; i < services.size() && !found; ++i) {
      if (placed[i])
        continue;
      const auto& depends = services[i].dependsOn;
      if (std::ranges::all_of(depends, [&](const std::string& d) { return done.contains(d); })) {
        placed[i] = true;
        done.insert(services[i].name);
        found = true;
      }
    }
    if (!found)
      return false;
  }
  return true;
}

}  // namespace

// Accepts "." alone or a path such as "src/app" of at most 500 bytes. An absolute path, a
// backslash, and empty, "." or ".." segments are refused, so "a/", "a//b" and "a/../b" all fail
// and the text cannot climb above its base. Symbolic links are not looked at.
bool relative(std::string_view path) {
  if (path == ".")
    return true;
  if (path.empty() || path.size() > 500 || path[0] == '/' ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

bool DockerPreview::valid(std::span<const std::string> approved_keys) const {
  if (services.empty() || services.size() > 8)
    return false;
  // The full set of names is gathered before any service is checked, so a service may refer to one
  // listed after it. Names must be unique because acyclic() tracks placed services by name.
  std::set<std::string> names;
  for (const auto& service : services) {
    if (!names.insert(service.name).second)
      return false;
  }
  if (!names.contains(endpoint.service) || endpoint.port == 0)
    return false;
  for (const auto& service : services) {
    if (!service_valid(service, names, approved_keys))
      return false;
  }
  // Runs last, when the dependency names are known to exist, so a failure here does mean a cycle.
  return acyclic(services);
}

// Checks structure and types but not the limits, which are left to valid(). The first error ends
// the read and no partial preview is returned. A null free skips the recording of maps, for a
// value whose repeated keys are not being checked.
std::expected<DockerPreview, ReadError> DockerPreview::from_json(const Value& value,
                                                                 std::string_view path,
                                                                 FreeMaps* free) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::reject, std::string(path)));
  DockerPreview out;
  CALDERMOSS_TRY(services, r.array("services"));
  for (std::size_t i = 0; i < services.size(); ++i) {
    CALDERMOSS_TRY(service, read_service(services[i], services.element_path(i), free));
    out.services.push_back(std::move(service));
  }
  CALDERMOSS_TRY(endpoint, r.object("endpoint"));
  CALDERMOSS_TRY_ASSIGN(out.endpoint.service, endpoint.string("service"));
  CALDERMOSS_TRY_ASSIGN(out.endpoint.port, endpoint.integer<std::uint16_t>("port"));
  CALDERMOSS_CHECK(endpoint.finish());
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<DockerPreview, ReadError> DockerPreview::read(std::string_view text) {
  // The empty path makes error paths start at the top-level member names.
  return read_with_free_maps<DockerPreview>(text, {}, [](const Value& value, FreeMaps& free) {
    return DockerPreview::from_json(value, {}, &free);
  });
}

// Services are written in their stored order, so two previews that list the same services in a
// different order get different digests.
Value DockerPreview::to_json() const {
  Value out = Value::object();
  Value list = Value::array();
  for (const auto& service : services)
    list.push_back(service_json(service));
  out["services"] = std::move(list);
  Value end = Value::object();
  end["service"] = endpoint.service;
  end["port"] = endpoint.port;
  out["endpoint"] = std::move(end);
  return out;
}

std::expected<std::string, json::WriteError> DockerPreview::write() const {
  return json::write(to_json());
}

// Hashes the written form, not the text that was read, so whitespace and member order in the input
// do not matter. Null args and missing args likewise give the same digest.
std::expected<std::string, json::WriteError> configuration_digest(const DockerPreview& preview) {
  CALDERMOSS_TRY(text, preview.write());
  auto digest = digest::sha256_hex(text);
  if (!digest)
    return std::unexpected(json::WriteError{"the configuration could not be digested"});
  return std::move(*digest);
}

// Hashing gives any key a name made of letters, digits and underscores. The prefix has 17
// characters and the hex digest 64, so the result is 81 long, within the 128 that environment_name
// allows.
std::expected<std::string, digest::DigestError> secret_name(std::string_view key) {
  CALDERMOSS_TRY(hex, digest::sha256_hex(key));
  return "CALDERMOSS_VALUE_" + hex;
}

std::expected<void, ReadError> check_repeats(const Value& root,
                                             const std::vector<json::Position>& repeats,
                                             const FreeMaps& free) {
  for (const auto& position : repeats) {
    const auto along = json::values_along(root, position);
    // The values along a position include the root, so a position of 2 steps must yield 3 values.
    // Fewer means the place could not be reached in the parsed document, and that counts as a
    // forbidden repeat. Otherwise the last value is compared by address with the recorded maps, so
    // an equal map elsewhere does not match.
    if (along.size() != position.size() + 1 || std::ranges::find(free, along.back()) == free.end())
      return std::unexpected(
          ReadError{ReadErrorKind::duplicate_member, "a member is given twice", {}});
  }
  return {};
}

// The parser notes where keys repeat, the reader notes which maps are free, and the two are
// compared last. The order matters: before read has run, free is empty and every repeat would be
// refused. The pointers in free refer into the local value, so they must not be used after this
// returns. When a text has both a reading error and a repeat, the reading error is the one
// reported.
std::expected<void, ReadError> parse_with_free_maps(
    std::string_view text, const json::ReadOptions& options,
    const std::function<std::expected<void, ReadError>(const Value&, FreeMaps&)>& read) {
  std::vector<json::Position> repeats;
  CALDERMOSS_TRY(value, json::parse_noting_repeats(text, options, repeats));
  FreeMaps free;
  CALDERMOSS_CHECK(read(value, free));
  return check_repeats(value, repeats, free);
}

}  // namespace caldermoss::project_previews::docker_types

/*
 * Turns the JSON form of a container configuration into DockerPreview and back, judges whether it
 * is usable, and digests its compact text. The constexpr field tables serve both reading and
 * writing, so a member is named in one place for both directions. Reading checks only the shape;
 * limits and references between services wait for valid(), which the caller runs separately with
 * the approved keys. Repeated members are noted while parsing and judged after the read, by
 * comparing addresses inside the same parsed value with the maps that note_free_maps() collected.
 */
#include "previews/docker/types/docker_types.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::docker_types {

namespace {

namespace record = json::record;
using json::ReadError;
using json::ReadErrorKind;
using json::Value;
using record::Text;
using record::Texts;

template <class T>
using Read = std::expected<T, ReadError>;

// Every member named, none other taken.
constexpr record::Options kClosed{.array_form = false, .located = true};

// A map by key, written in key order. A repeated key never comes here: the parser kept its last
// value.
template <class Kind>
struct Map {
  using type = std::map<std::string, typename Kind::type>;
  // Each entry is read under a path that ends in its own key, so an error can say which entry it
  // lies in. The first entry that fails ends the read and the partly filled map is dropped.
  static Read<type> read(const Value& value, std::string_view path = {}) {
    if (!value.is_object())
      return std::unexpected(
          ReadError{ReadErrorKind::wrong_type, "expected an object", std::string(path)});
    type out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      CALDERMOSS_TRY(item, record::read_at<Kind>(it.value(), record::member_path(path, it.key())));
      out.insert_or_assign(it.key(), std::move(item));
    }
    return out;
  }
  static void write(const type& items, Value& out) {
    // Set before the loop, so that a map without entries still comes out as an object.
    out = Value::object();
    json::reserve_members(out, items.size());
    // std::map iterates in key order, so input that lists B before A is written as A, then B.
    // Equal maps thus give equal text, which the digest depends on.
    for (const auto& [key, item] : items)
      Kind::write(item, json::append_member(out, key, Value()));
  }
};

// ---- the environment, tagged by `kind` ----

constexpr record::Options kVariant{.array_form = false, .tag = "kind", .located = true};
using EV = DockerEnvironment::Value;
using ES = DockerEnvironment::Secret;
using EA = DockerEnvironment::Service;
// The three variant tables do not list `kind`: it is the tag named in kVariant, and write_tagged()
// gets its value as an argument.
constexpr auto kValue = record::fields<EV>(kVariant, record::required<Text>("value", &EV::value));
constexpr auto kSecret = record::fields<ES>(kVariant, record::required<Text>("key", &ES::key));
constexpr auto kAddress =
    record::fields<EA>(kVariant, record::required<Text>("service", &EA::service),
                       record::required<Text>("scheme", &EA::scheme),
                       record::required<record::Int<std::uint16_t>>("port", &EA::port),
                       record::required<Text>("path", &EA::path));

// The table is a template argument because record::Of takes it that way. Wrapping the result here
// lets the three branches of Environment::read() return one type.
template <const auto& Description>
Read<DockerEnvironment> environment_of(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(variant, record::Of<Description>::read(value, path));
  return DockerEnvironment{std::move(variant)};
}

struct Environment {
  using type = DockerEnvironment;
  // Reads in two passes over the same object: first the tag alone, then all members with the table
  // the tag selects. An object with kind "secret" and key "DB" goes to kSecret and ends as Secret
  // with key DB; an unknown kind fails with an error located at the `kind` member.
  static Read<DockerEnvironment> read(const Value& value, std::string_view path = {}) {
    record::Options at = kVariant;
    at.path = path;
    CALDERMOSS_TRY(kind, record::read_tag(value, at));
    if (kind == "value")
      return environment_of<kValue>(value, path);
    if (kind == "secret")
      return environment_of<kSecret>(value, path);
    if (kind == "service")
      return environment_of<kAddress>(value, path);
    return std::unexpected(
        ReadError::invalid(record::member_path(path, "kind"), "expected value, secret or service"));
  }
  static void write(const DockerEnvironment& environment, Value& out) {
    // The tag strings must match those compared in read(), or a written configuration could not be
    // read back. A new alternative of the variant needs a branch in both places.
    out = std::visit(
        []<class V>(const V& v) {
          if constexpr (std::is_same_v<V, EV>)
            return record::write_tagged(kValue, "value", v);
          else if constexpr (std::is_same_v<V, ES>)
            return record::write_tagged(kSecret, "secret", v);
          else
            return record::write_tagged(kAddress, "service", v);
        },
        environment.kind);
  }
};

// ---- services ----

using B = DockerBuild;
// The table only says which members may be left out. That exactly one of dockerfile and
// dockerfileInline is given is a rule of build_valid().
constexpr auto kBuild = record::fields<B>(
    kClosed, record::required<Text>("context", &B::context),
    record::optional<Text>("dockerfile", &B::dockerfile),
    record::optional<Text>("dockerfileInline", &B::dockerfileInline),
    record::optional<Text>("target", &B::target), record::optional<Map<Text>>("args", &B::args));

using S = DockerService;
// Whether image and build fit together is left to service_valid(). The order of the entries
// matters beyond style: the text is written from this table and the digest is taken over that
// text.
constexpr auto kService = record::fields<S>(
    kClosed, record::required<Text>("name", &S::name), record::or_null<Text>("image", &S::image),
    record::or_null<record::Of<kBuild>>("build", &S::build),
    record::optional<Text>("platform", &S::platform),
    record::optional<Texts>("entrypoint", &S::entrypoint),
    record::required<Texts>("command", &S::command),
    record::required<Map<Environment>>("environment", &S::environment),
    record::required<Texts>("dependsOn", &S::dependsOn),
    record::required<Texts>("healthCommand", &S::healthCommand),
    record::required<Texts>("temporaryDirectories", &S::temporaryDirectories));

using E = DockerEndpoint;
// Port 0 fits the integer type and so passes the read; valid() is what refuses it.
constexpr auto kEndpoint =
    record::fields<E>(kClosed, record::required<Text>("service", &E::service),
                      record::required<record::Int<std::uint16_t>>("port", &E::port));

using P = DockerPreview;
constexpr auto kPreview = record::fields<P>(
    kClosed, record::required<record::List<record::Of<kService>>>("services", &P::services),
    record::required<record::Of<kEndpoint>>("endpoint", &P::endpoint));

// ---- validation ----

bool lower(char c) {
  // Plain comparisons do not depend on the locale and are defined for negative char values too,
  // unlike std::islower.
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
bool no_zero(std::string_view text) {
  // A zero byte would cut the text short wherever it is passed on as a C string, such as a process
  // argument or an environment variable.
  return text.find('\0') == std::string_view::npos;
}
bool sized(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// sized() has to come first: its minimum of 1 is what makes reading name[0] valid, and the checks
// below rely on the same order. DB_URL and _x pass, 1DB fails on its first character and DB-URL on
// the dash.
bool environment_name(std::string_view name) {
  if (!sized(name, 1, 128) || !(letter(name[0]) || name[0] == '_'))
    return false;
  return std::ranges::all_of(name, [](char c) { return alnum(c) || c == '_'; });
}

// Stricter than a variable name: db-1 passes, while Db, 1db and db_1 fail.
bool service_name(std::string_view name) {
  if (!sized(name, 1, 40) || !lower(name[0]))
    return false;
  return std::ranges::all_of(name, [](char c) { return lower(c) || digit(c) || c == '-'; });
}

// The alphanumeric first character also keeps out a text that starts with a dash and would look
// like an option. A tag or digest is covered by the colon and the at sign.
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

// Shared by entrypoint, command and healthCommand. An empty list passes, because all_of over
// nothing is true, but an empty entry inside a list does not.
bool argument_list(const std::vector<std::string>& entries) {
  return entries.size() <= 40 && std::ranges::all_of(entries, [](const std::string& entry) {
           return sized(entry, 1, 2000) && no_zero(entry);
         });
}

// A lone "/" passes. Neither '?' nor '%' is in the set, so a path with a query or a percent escape
// is refused.
bool service_path(std::string_view path) {
  if (!sized(path, 1, 200) || path[0] != '/')
    return false;
  return std::ranges::all_of(path, [](char c) { return alnum(c) || one_of(c, "-./_"); });
}

// Wants an absolute path whose segments are all non-empty. The dot is not an allowed character, so
// "." and ".." cannot occur. For "/tmp/cache" the segments are "tmp" (start 0, end 3) and "cache"
// (start 4, no further slash); "/tmp/" fails because the segment after its last slash is empty.
bool temporary_directory(std::string_view path) {
  if (!sized(path, 1, 200) || path[0] != '/')
    return false;
  std::string_view rest = path.substr(1);
  if (rest.empty())
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('/', start);
    // On the last segment end is npos and the subtraction gives a very large count, which substr
    // cuts to the end of the text. start is at most rest.size(), so substr does not throw.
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
  // Comparing the two flags refuses both wrong cases at once: neither given and both given.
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
    // An argument's value may be empty, unlike its name; only its length and zero bytes are
    // checked.
    for (const auto& [key, value] : *build.args) {
      if (!environment_name(key) || value.size() > 2000 || !no_zero(value))
        return false;
    }
  }
  return true;
}

// `names` must already hold every service of the configuration, because an address may point to a
// service that comes later in the list. For a secret only the key is looked up, since no value is
// at hand here.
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
  // As with the Dockerfile, exactly one source is allowed: a service with both image and build
  // fails, and so does one with neither.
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
  // `names` includes the service itself, so a dependency on itself passes here. acyclic() refuses
  // it later, since such a service can never be placed.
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
  std::vector<bool> placed(services.size(), false);
  std::set<std::string> done;
  // A round places exactly one service, so as many rounds as services place them all. If a needs b
  // and b needs nothing, round 0 passes over a and places b, and round 1 places a. If b needed a
  // as well, round 0 would find none and the answer is false.
  for (std::size_t round = 0; round < services.size(); ++round) {
    bool found = false;
    for (std::size_t i = 0; i < services.size() && !found; ++i) {
      if (placed[i])
        continue;
      const auto& depends = services[i].dependsOn;
      // A name that belongs to no service would never be in `done` and would look like a cycle, so
      // the dependencies must have been checked against the service names before.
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

bool relative(std::string_view path) {
  // Accepted only as the whole path, ahead of the loop that refuses it as a segment: "." passes
  // and "./app" fails. A trailing slash fails too, as "src/" ends in an empty segment.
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

// The order of the checks matters. Names are collected and proved unique first, since the
// endpoint, dependencies and addresses are looked up in that set, and acyclic() comes last because
// it relies on dependencies that exist.
bool DockerPreview::valid(std::span<const std::string> approved_keys) const {
  if (services.empty() || services.size() > 8)
    return false;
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
  return acyclic(services);
}

std::expected<DockerPreview, ReadError> DockerPreview::from_json(const Value& value,
                                                                 std::string_view path,
                                                                 FreeMaps* free) {
  CALDERMOSS_TRY(out, record::Of<kPreview>::read(value, path));
  // Reached only after a successful read, which note_free_maps() needs. The pointers it adds lead
  // into `value`, so the caller must keep that value alive and unchanged while it uses them.
  if (free != nullptr)
    note_free_maps(value, *free);
  return out;
}

std::expected<DockerPreview, ReadError> DockerPreview::read(std::string_view text) {
  return read_with_free_maps<DockerPreview>(text, {}, [](const Value& value, FreeMaps& free) {
    return DockerPreview::from_json(value, {}, &free);
  });
}

Value DockerPreview::to_json() const {
  return record::write(kPreview, *this);
}

// at() throws on a missing member, so this may run only on a value that from_json() has accepted.
// build and args may be absent or null in such a value and are therefore looked up with find().
void note_free_maps(const Value& configuration, FreeMaps& free) {
  for (const auto& service : configuration.at("services")) {
    free.push_back(&service.at("environment"));
    const auto build = service.find("build");
    if (build == service.end() || build->is_null())
      continue;
    const auto args = build->find("args");
    // The address of the element is stored and not a copy, because check_repeats() asks whether it
    // is the very same object.
    if (args != build->end() && !args->is_null())
      free.push_back(&*args);
  }
}

std::expected<std::string, json::WriteError> DockerPreview::write() const {
  return json::write(to_json());
}

std::expected<std::string, json::WriteError> configuration_digest(const DockerPreview& preview) {
  CALDERMOSS_TRY(text, preview.write());
  auto digest = digest::sha256_hex(text);
  // The function has a single error type, so a failed hash is reported as a WriteError, just like
  // a failed write.
  if (!digest)
    return std::unexpected(json::WriteError{"the configuration could not be digested"});
  return std::move(*digest);
}

// The prefix and the hexadecimal digits form a usable variable name whatever characters the key
// holds, and the same key gives the same name each time.
std::expected<std::string, digest::DigestError> secret_name(std::string_view key) {
  CALDERMOSS_TRY(hex, digest::sha256_hex(key));
  return "CALDERMOSS_VALUE_" + hex;
}

std::expected<void, ReadError> check_repeats(const Value& root,
                                             const std::vector<json::Position>& repeats,
                                             const FreeMaps& free) {
  for (const auto& position : repeats) {
    // The walk yields the root and one value per step, so the three steps services, 0, environment
    // must give four values. The last one is the object that holds the repeated member and has to
    // be a free map. Two `kind` members inside one variable lie in that variable's own object and
    // are refused, as is a position that cannot be followed to its end.
    const auto along = json::values_along(root, position);
    if (along.size() != position.size() + 1 || std::ranges::find(free, along.back()) == free.end())
      return std::unexpected(
          ReadError{ReadErrorKind::duplicate_member, "a member is given twice", {}});
  }
  return {};
}

std::expected<void, ReadError> parse_with_free_maps(
    std::string_view text, const json::ReadOptions& options,
    const std::function<std::expected<void, ReadError>(const Value&, FreeMaps&)>& read) {
  std::vector<json::Position> repeats;
  CALDERMOSS_TRY(value, json::parse_noting_repeats(text, options, repeats));
  FreeMaps free;
  // Repeats can be judged only after the read, which is what fills `free`; a shape error is
  // therefore reported ahead of a repeated member. `value` has to live until check_repeats() is
  // done, as both lists refer to it.
  CALDERMOSS_CHECK(read(value, free));
  return check_repeats(value, repeats, free);
}

}  // namespace caldermoss::previews::docker_types

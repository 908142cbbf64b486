/*
 * Builds the Compose document as a JSON tree and turns it into text. The render step makes one
 * object per service and, for built services, captures the recipe into the payload on the way.
 * Adding image volumes works on an already rendered document, since it extends the tmpfs lists
 * found there, and so has to come before the document is written. Project text that Compose would
 * otherwise expand is escaped while the tree is built, and secret references are left active on
 * purpose.
 */
#include "previews/docker/compose/docker_compose.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "json/record.hpp"
#include "previews/docker/build_recipe/docker_build_recipe.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_compose {

namespace {

// Holds references and views only, so it must not outlive the arguments of the render call that
// fills it.
struct RenderInput {
  const DockerPreview& configuration;
  const SourceDirectory& checkout;
  const SourceDirectory& payload;
  std::string_view owner;
  std::string_view configuration_digest;
  std::uint16_t host_port;
  const InspectionControl& control;
};

using docker_types::DockerEnvironment;
using docker_types::DockerService;
using file_access::path_text;
using json::Value;
using Kind = SourceFault::Kind;

// Closes a variable reference. For a variable named TOKEN the whole is "${TOKEN:?Required project
// value is missing}", and Compose stops with that message when the variable is unset or empty.
constexpr std::string_view kMissingValue = ":?Required project value is missing}";

// Docker Compose substitutes variables in these values; a '$' of ours is meant literally.
std::string escaped(std::string_view text) {
  // "a$b" becomes "a$$b", which Compose reads back as "a$b".
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    if (c == '$')
      out.push_back('$');
  }
  return out;
}

Value escaped_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& item : items)
    out.push_back(escaped(item));
  return out;
}

Value labels(const RenderInput& input) {
  Value out = Value::object();
  out[std::string(kOwnerLabel)] = std::string(input.owner);
  out[std::string(kConfigurationLabel)] = std::string(input.configuration_digest);
  return out;
}

std::expected<std::string, SourceFault> environment_value(const DockerEnvironment& value) {
  if (const auto* literal = std::get_if<DockerEnvironment::Value>(&value.kind))
    return escaped(literal->value);
  // The reference is not passed through the escaping: a doubled '$' would give the container the
  // literal text instead of the secret.
  if (const auto* secret = std::get_if<DockerEnvironment::Secret>(&value.kind)) {
    auto name = docker_types::secret_name(secret->key);
    if (!name)
      return std::unexpected(Kind::DependencyUnavailable);
    return "${" + *name + std::string(kMissingValue);
  }
  const auto& service = std::get<DockerEnvironment::Service>(value.kind);
  return service.scheme + "://" + service.service + ":" + std::to_string(service.port) +
         service.path;
}

std::expected<SourceDirectory, SourceFault> context_directory(const SourceDirectory& checkout,
                                                              const std::string& context) {
  if (context != ".")
    return checkout.relative_directory(context);
  // The checkout itself is reopened from a handle of its own, because from_handle takes over what
  // it is given.
  auto handle = checkout.handle();
  if (!handle)
    return std::unexpected(Kind::AccessDenied);
  return SourceDirectory::from_handle(std::move(*handle), checkout.path(), checkout.recognises());
}

std::expected<Value, SourceFault> build_object(const RenderInput& input,
                                               const DockerService& service) {
  const auto& build = *service.build;
  CALDERMOSS_TRY(context, context_directory(input.checkout, build.context));
  const std::string recipe = service.name + ".Dockerfile";
  // The recipe is named after the service, so "web" yields web.Dockerfile and
  // web.Dockerfile.dockerignore, and services with different names do not collide in the payload.
  CALDERMOSS_CHECK(
      docker_build_recipe::capture(build, context, input.payload, recipe, input.control));
  const auto context_path =
      build.context == "." ? input.checkout.path() : input.checkout.path() / build.context;
  CALDERMOSS_TRY(context_text, path_text(context_path));
  CALDERMOSS_TRY(recipe_text, path_text(input.payload.path() / recipe));
  Value out = Value::object();
  // The context stays in the checkout while the Dockerfile is the payload copy; the builder finds
  // the ignore rules beside that copy by their name.
  out["context"] = escaped(context_text);
  out["dockerfile"] = escaped(recipe_text);
  out["labels"] = labels(input);
  if (build.target)
    out["target"] = *build.target;
  if (build.args) {
    Value args = Value::object();
    json::reserve_members(args, build.args->size());
    for (const auto& [key, value] : *build.args)
      json::append_member(args, key, escaped(value));
    out["args"] = std::move(args);
  }
  return out;
}

// A name that matches no service counts as having no health command.
bool has_health_command(const DockerPreview& configuration, const std::string& name) {
  const auto found = std::ranges::find(configuration.services, name, &DockerService::name);
  return found != configuration.services.end() && !found->healthCommand.empty();
}

std::expected<Value, SourceFault> service_object(const RenderInput& input,
                                                 const DockerService& service) {
  Value out = Value::object();
  out["labels"] = labels(input);
  out["restart"] = "no";
  out["init"] = true;
  out["security_opt"] = Value::array({"no-new-privileges:true"});
  out["cap_drop"] = Value::array({"ALL"});
  // These are given back after dropping all: without them, images whose start-up changes file
  // owners, switches user or binds a port below 1024 could fail.
  out["cap_add"] =
      Value::array({"CHOWN", "DAC_OVERRIDE", "FOWNER", "SETUID", "SETGID", "NET_BIND_SERVICE"});
  out["pids_limit"] = 256;
  out["mem_limit"] = "2g";
  // With both build and image set, Compose tags the result with this name, so it can be worked out
  // again from the owner and the service.
  if (service.build) {
    CALDERMOSS_TRY_ASSIGN(out["build"], build_object(input, service));
    out["image"] = built_image(input.owner, service.name);
  } else {
    out["image"] = service.image.value_or(std::string());
  }
  if (service.platform)
    out["platform"] = *service.platform;
  // An entrypoint that is present but empty is still written, whereas an empty command is left out
  // and does not override the image's.
  if (service.entrypoint)
    out["entrypoint"] = escaped_list(*service.entrypoint);
  if (!service.command.empty())
    out["command"] = escaped_list(service.command);

  Value environment = Value::object();
  json::reserve_members(environment, service.environment.size());
  for (const auto& [name, value] : service.environment) {
    CALDERMOSS_TRY(written, environment_value(value));
    json::append_member(environment, name, std::move(written));
  }
  out["environment"] = std::move(environment);

  Value depends = Value::object();
  for (const auto& dependency : service.dependsOn) {
    Value condition = Value::object();
    // Waiting for "service_healthy" needs a health check to report, so a dependency without a
    // health command only has to have started.
    condition["condition"] =
        has_health_command(input.configuration, dependency) ? "service_healthy" : "service_started";
    depends[dependency] = std::move(condition);
  }
  out["depends_on"] = std::move(depends);

  if (!service.healthCommand.empty()) {
    // "CMD" runs the words directly, without a shell, so each one arrives as a single argument.
    Value test = Value::array({"CMD"});
    for (const auto& word : service.healthCommand)
      test.push_back(escaped(word));
    Value check = Value::object();
    check["test"] = std::move(test);
    check["interval"] = "2s";
    check["timeout"] = "3s";
    // Thirty failures in a row mark the container unhealthy: about 60 seconds when each check
    // fails at once, up to about 150 when each runs into its 3 second timeout.
    check["retries"] = 30;
    out["healthcheck"] = std::move(check);
  }

  // The set drops duplicates and sorts, so the order in the configuration does not affect the
  // output.
  const std::set<std::string> directories(service.temporaryDirectories.begin(),
                                          service.temporaryDirectories.end());
  Value tmpfs = Value::array();
  for (const auto& directory : directories) {
    // One refused path fails the whole render, even though recipes may already be in the payload.
    if (!safe_volume(directory))
      return std::unexpected(Kind::PolicyUnavailable);
    tmpfs.push_back(directory);
  }
  out["tmpfs"] = std::move(tmpfs);

  if (service.name == input.configuration.endpoint.service) {
    out["ports"] = Value::array({"127.0.0.1:" + std::to_string(input.host_port) + ":" +
                                 std::to_string(input.configuration.endpoint.port)});
  }
  return out;
}

}  // namespace

std::string project_name(std::string_view owner) {
  return "cm-" + std::string(owner);
}

std::string built_image(std::string_view owner, std::string_view service) {
  return "caldermoss-preview-" + std::string(owner) + "-" + std::string(service);
}

std::expected<Value, SourceFault> render(const DockerPreview& configuration,
                                         const SourceDirectory& checkout,
                                         const SourceDirectory& payload, std::string_view owner,
                                         std::string_view configuration_digest,
                                         std::uint16_t host_port,
                                         const InspectionControl& control) {
  const RenderInput input{configuration,        checkout,  payload, owner,
                          configuration_digest, host_port, control};
  Value services = Value::object();
  for (const auto& service : input.configuration.services)
    CALDERMOSS_TRY_ASSIGN(services[service.name], service_object(input, service));
  Value networks = Value::object();
  // Compose joins services that name no network to "default"; it is declared here so that it
  // carries the labels.
  networks["default"] = Value::object();
  networks["default"]["labels"] = labels(input);
  Value document = Value::object();
  document["name"] = project_name(input.owner);
  document["services"] = std::move(services);
  document["networks"] = std::move(networks);
  return json::record::sorted(document);
}

bool safe_volume(std::string_view path) {
  if (path.size() < 2 || path.size() > 500 || path[0] != '/')
    return false;
  // The length is given because the set begins with a NUL, which would otherwise end the literal
  // at once. A ':' would start mount options in a tmpfs entry and a '$' a variable, so accepted
  // paths need no escaping.
  if (path.find_first_of(std::string_view("\0\n$:", 4)) != std::string_view::npos)
    return false;
  // Checks each part between slashes: "/var/cache" passes, while "/var/", "//x" and "/a/../b" fail
  // on an empty or dotted part. For the last part the count is huge and substr cuts it to the end
  // of the path.
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

std::expected<void, SourceFault> add_image_volumes(
    Value& document, const std::map<std::string, std::vector<std::string>>& volumes) {
  for (const auto& [name, paths] : volumes) {
    // All paths of a service are checked before its entry is touched.
    if (!std::ranges::all_of(paths, [](const std::string& p) { return safe_volume(p); }))
      return std::unexpected(Kind::PolicyUnavailable);
    if (!document.is_object() || !document.contains("services") ||
        !document["services"].is_object() || !document["services"].contains(name)) {
      return std::unexpected(Kind::EvidenceIncomplete);
    }
    auto& service = document["services"][name];
    if (!service.is_object() || !service.contains("tmpfs") || !service["tmpfs"].is_array())
      return std::unexpected(Kind::EvidenceIncomplete);
    // Image paths "/data" and "/tmp" merged with an existing "/tmp" give "/data", "/tmp". The list
    // is replaced only after every old entry proved to be a string, so a failure leaves this
    // service as it was.
    std::set<std::string> merged(paths.begin(), paths.end());
    for (const auto& entry : service["tmpfs"]) {
      if (!entry.is_string())
        return std::unexpected(Kind::EvidenceIncomplete);
      merged.insert(entry.get<std::string>());
    }
    Value tmpfs = Value::array();
    for (const auto& path : merged)
      tmpfs.push_back(path);
    service["tmpfs"] = std::move(tmpfs);
  }
  return {};
}

std::expected<std::string, SourceFault> document_text(const Value& document) {
  auto text = json::write_canonical(document);
  if (!text)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::move(*text);
}

std::expected<void, SourceFault> write_document(const SourceDirectory& payload,
                                                std::string_view name, const Value& document) {
  // The text is made first, so a document that cannot be serialised creates no file.
  CALDERMOSS_TRY(text, document_text(document));
  return file_access::owned_directory::write_new(payload, name, text);
}

}  // namespace caldermoss::previews::docker_compose

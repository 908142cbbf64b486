/*
 * Turns the build settings of one service into two new payload files, the recipe and its ignore
 * rules. The settings must hold either inline text or a Dockerfile path, and that choice decides
 * where the rules are looked up. All reading happens before the first write, so a source that
 * cannot be read leaves the payload untouched.
 */
#include "previews/docker/build_recipe/docker_build_recipe.hpp"

#include <optional>
#include <string>
#include <utility>

#include "discovery_reader_fs/discovery_reader_fs.hpp"
#include "file_access/owned_directory.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_build_recipe {

namespace {

namespace owned = file_access::owned_directory;
using discovery_reader_fs::read_small;

// Pins the length of the list, so an edit that changes its size does not compile until this number
// changes too.
static_assert(kBuildExclusions.size() == 135);

// from_handle takes over the handle it gets, so the copy needs one of its own and the caller's
// directory stays usable.
std::expected<SourceDirectory, SourceFault> duplicate(const SourceDirectory& directory) {
  auto handle = directory.handle();
  if (!handle)
    return std::unexpected(SourceFault::Kind::AccessDenied);
  return SourceDirectory::from_handle(std::move(*handle), directory.path(), directory.recognises());
}

// The rules in `name` below `directory`, or nothing when there is no such entry.
std::expected<std::optional<std::string>, SourceFault> rules_in(const SourceDirectory& directory,
                                                                std::string_view name,
                                                                const InspectionControl& control) {
  // Looking up the entry first keeps a missing file (empty optional) apart from one that exists
  // but cannot be read (error). An empty file gives an empty string, which still counts as found.
  CALDERMOSS_TRY(entry, directory.metadata(name));
  if (!entry)
    return std::optional<std::string>{};
  CALDERMOSS_TRY(text, read_small(directory, name, kReadLimit, control));
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

std::expected<void, SourceFault> capture(const DockerBuild& build, const SourceDirectory& context,
                                         const SourceDirectory& payload,
                                         std::string_view recipe_name,
                                         const InspectionControl& control) {
  std::string recipe;
  std::optional<std::string> rules;
  if (build.dockerfileInline && !build.dockerfile) {
    const std::string& inline_text = *build.dockerfileInline;
    // The limit counts bytes: 65536 pass, 65537 do not.
    if (inline_text.empty() || inline_text.size() > 65536 ||
        inline_text.find('\0') != std::string::npos) {
      return std::unexpected(SourceFault::Kind::PolicyUnavailable);
    }
    recipe = inline_text;
    CALDERMOSS_TRY_ASSIGN(rules, rules_in(context, ".dockerignore", control));
  } else if (build.dockerfile && !build.dockerfileInline) {
    const std::string& path = *build.dockerfile;
    // "docker/web/Dockerfile" splits into "docker/web" and "Dockerfile"; a path without a slash
    // has the parent ".".
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    std::optional<SourceDirectory> walked;
    if (parent == ".") {
      CALDERMOSS_TRY_ASSIGN(walked, duplicate(context));
    } else {
      CALDERMOSS_TRY_ASSIGN(walked, context.relative_directory(parent));
    }
    // The Dockerfile's own ignore file wins over the context's, as Docker's builder has it.
    CALDERMOSS_TRY_ASSIGN(rules, rules_in(*walked, name + std::string(kIgnoreSuffix), control));
    // For "docker/Dockerfile" this runs only when docker/Dockerfile.dockerignore does not exist;
    // an empty one ends the search.
    if (!rules)
      CALDERMOSS_TRY_ASSIGN(rules, rules_in(context, ".dockerignore", control));
    CALDERMOSS_TRY_ASSIGN(recipe, read_small(*walked, name, kReadLimit, control));
  } else {
    return std::unexpected(SourceFault::Kind::PolicyUnavailable);
  }
  CALDERMOSS_CHECK(owned::write_new(payload, recipe_name, recipe));
  std::string ignore = rules.value_or(std::string());
  ignore += kBuildExclusions;
  return owned::write_new(payload, std::string(recipe_name) + std::string(kIgnoreSuffix), ignore);
}

}  // namespace caldermoss::previews::docker_build_recipe

/*
 * Reads a process grant from JSON, decides whether its parts agree, and derives the bindings other
 * records carry. Reading and judging are separate steps: from_json settles the kind, the presence
 * of members and their types, while valid() compares ids, source, launch, environment and target
 * with one another. from_json does not call valid(), and neither do the binding functions, so a
 * caller that needs a consistent grant asks for that itself. The helpers at the top each judge one
 * part for valid().
 */
#include "imports/process/grant/process_grant.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "imports/environment/validation/environment_validation.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "secret_vault/environment_name.hpp"

namespace caldermoss::imports::process_grant {
namespace {

namespace record = json::record;
using json::ReadError;
using json::ReadErrorKind;
using json::Value;
using process_types::PreviewCheckoutTarget;
using process_types::PreviewQaTarget;
using process_types::PreviewTarget;
using process_types::TaskProviderTarget;

// One table serves both reading and writing, so the member names cannot drift apart between
// from_json and to_json.
constexpr auto kEnvironment = record::fields<WorkProjectEnvironment>(
    record::required<record::Text>("projectId", &WorkProjectEnvironment::projectId),
    record::nullable<record::U64>("metadataRevision", &WorkProjectEnvironment::metadataRevision),
    record::required<record::Texts>("approvedKeys", &WorkProjectEnvironment::approvedKeys));

ReadError kind_error(std::string_view text) {
  return ReadError{ReadErrorKind::invalid_value, std::string(text), "kind"};
}

bool lower_hex_digest(std::string_view text) {
  return environment_validation::digest(text);
}

// Arguments and environment values reach a new process as NUL-terminated strings, so an embedded
// NUL would silently cut off the rest.
bool no_nul(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

// Checks the program path, the arguments and the number of environment entries. The names and
// values of those entries are left to environment_names_valid.
bool launch_valid(const process_types::ProcessLaunch& launch) {
  if (!std::filesystem::path(launch.program).is_absolute())
    return false;
  if (launch.args.size() > process_types::kMaxLaunchArgs)
    return false;
  for (const auto& arg : launch.args) {
    if (arg.size() > process_types::kMaxLaunchArgBytes || !no_nul(arg))
      return false;
  }
  return launch.environment.size() <= process_types::kMaxLaunchEnvironment;
}

bool environment_names_valid(const process_types::ProcessLaunch& launch) {
  return std::ranges::all_of(launch.environment, [](const auto& entry) {
    return secret_vault::is_environment_name(entry.first) && no_nul(entry.second);
  });
}

// Each kind of target has its own demands on the approved keys and digests. The last branch takes
// every type not named before it, so a type added to the variant needs a branch of its own or is
// held to the checkout rules.
bool target_valid(const process_types::ProcessTarget& target, const WorkProjectEnvironment& env) {
  return std::visit(
      [&](const auto& t) {
        using T = std::remove_cvref_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TaskProviderTarget>) {
          return !env.approvedKeys.empty();
        } else if constexpr (std::is_same_v<T, PreviewTarget>) {
          // The digest is optional in the type but required here; the presence test must come
          // first, as it guards the dereference.
          return t.configurationDigest && lower_hex_digest(*t.configurationDigest);
        } else if constexpr (std::is_same_v<T, PreviewQaTarget>) {
          return safe_text::uuid(t.attemptRef) && lower_hex_digest(t.configurationDigest) &&
                 source_copy_types::git_object_name(t.workspace.revision);
        } else {
          // A checkout carries no plan and no approved keys, and runs at the top of its workspace.
          return !t.planRef && env.approvedKeys.empty() && t.workspace.cwd == "." &&
                 source_copy_types::git_object_name(t.workspace.revision);
        }
      },
      target.value);
}

}  // namespace

bool WorkProjectEnvironment::valid() const {
  if (!safe_text::uuid(projectId))
    return false;
  if (approvedKeys.size() > environment_validation::kMaxKeys ||
      !environment_validation::keys(approvedKeys))
    return false;
  // A set drops repeats, so a smaller size reveals them: {"A", "A"} gives 1 against 2.
  if (std::set<std::string>(approvedKeys.begin(), approvedKeys.end()).size() != approvedKeys.size())
    return false;
  // Revision and keys come together or not at all: a revision with no keys is refused, and so are
  // keys with a null revision. The limit itself is already too large.
  if (metadataRevision)
    return !approvedKeys.empty() && *metadataRevision < kMetadataRevisionLimit;
  return approvedKeys.empty();
}

std::expected<WorkProjectEnvironment, ReadError> WorkProjectEnvironment::from_json(
    const Value& value, std::string_view path) {
  if (!value.is_object())
    return std::unexpected(
        ReadError{ReadErrorKind::wrong_type, "expected an object", std::string(path)});
  auto env = record::read(kEnvironment, value, {.array_form = false});
  if (!env)
    return std::unexpected(record::below(std::move(env.error()), path, {}));
  return env;
}

Value WorkProjectEnvironment::to_json() const {
  return record::write(kEnvironment, *this);
}

// The admission must be valid in itself and agree with the copy in all five fields. The same
// import at another source revision is therefore no match.
bool matches_source(const WorkSourceAdmission& admission,
                    const process_types::ProcessSource& source) {
  const auto& a = admission.direct;
  const auto& copy = source.copy;
  return a.valid() && a.importRef == copy.importRef && a.copyOperationId == copy.copyOperationId &&
         a.sourceReceiptRef == copy.sourceReceiptRef && a.sourceRevision == copy.sourceRevision &&
         a.baselineSha == copy.baselineSha;
}

std::expected<ProcessGrant, ReadError> ProcessGrant::from_json(const Value& value,
                                                               std::string_view path) {
  if (!value.is_object())
    return std::unexpected(
        ReadError{ReadErrorKind::wrong_type, "expected an object", std::string(path)});
  auto kind = value.find("kind");
  // The type test has to precede get_ref below, which throws when the value is not a string.
  if (kind == value.end() || !kind->is_string())
    return std::unexpected(kind_error(kKindRequired));
  if (kind->get_ref<const std::string&>() != kGrantKind)
    return std::unexpected(kind_error(kKindUnsupported));

  // The grant's own members sit beside the common ones in a single object. Each is taken out of
  // this copy once read, so ProcessCommon sees only what remains, including any member not known
  // here.
  Value common = value;
  common.erase("kind");
  ProcessGrant grant;
  {
    auto admission = common.find("sourceAdmission");
    if (admission == common.end())
      return std::unexpected(
          ReadError{ReadErrorKind::missing_member, "missing member", "sourceAdmission"});
    CALDERMOSS_TRY_ASSIGN(grant.authority.sourceAdmission,
                          WorkSourceAdmission::from_json(*admission, "sourceAdmission"));
    // Erased only after the read, because erasing ends the life of the value the iterator points
    // to.
    common.erase(admission);
  }
  {
    auto environment = common.find("projectEnvironment");
    if (environment == common.end())
      return std::unexpected(
          ReadError{ReadErrorKind::missing_member, "missing member", "projectEnvironment"});
    CALDERMOSS_TRY_ASSIGN(grant.authority.projectEnvironment,
                          WorkProjectEnvironment::from_json(*environment, "projectEnvironment"));
    common.erase(environment);
  }
  CALDERMOSS_TRY_ASSIGN(grant.common, ProcessCommon::from_json(common, path));
  return grant;
}

bool ProcessGrant::valid() const {
  const ProcessCommon& c = common;
  const WorkProjectEnvironment& env = authority.projectEnvironment;
  // These are checked first, so the comparisons further down work on well-formed ids.
  for (const std::string* id : {&c.jobRef, &c.nativeGeneration, &c.sidecarGeneration, &c.importRef,
                                &c.projectId, &c.workspaceGrantId}) {
    if (!safe_text::uuid(*id))
      return false;
  }
  if (c.importRevision == 0 || !c.source.copy.valid() || !c.processGrant.valid())
    return false;
  // 36 is the length of a hyphenated UUID, 32 digits and 4 hyphens. The comparison is by text, so
  // two spellings of one id do not match.
  if (c.source.copy.importRef.size() != 36 || c.source.copy.importRef != c.importRef)
    return false;
  if (!launch_valid(c.launch))
    return false;
  // A preview launch may not set a variable named like an approved key: with "API_KEY" approved,
  // an "API_KEY" entry in the launch environment refuses the grant, whatever its value.
  if (c.target.is_preview()) {
    for (const auto& key : env.approvedKeys) {
      if (c.launch.environment.contains(key))
        return false;
    }
  }
  if (!environment_names_valid(c.launch))
    return false;
  // No timeout is accepted, but a timeout of 0 is not.
  if (c.launch.timeoutMs && *c.launch.timeoutMs == 0)
    return false;
  // Limits the launch as a whole, so arguments that each pass launch_valid can still be too much
  // together.
  if (c.launch.write().size() > process_types::kMaxLaunchBytes)
    return false;
  if (!matches_source(authority.sourceAdmission, c.source) || !env.valid())
    return false;
  if (env.projectId.size() != 36 || env.projectId != c.projectId)
    return false;
  return target_valid(c.target, env);
}

// The job reference also serves as attempt and effect operation id, and the import revision as
// both effect revision and fence: revision 7 gives 7 in both. valid() refuses revision 0, so a
// valid grant never yields a zero fence.
GuardBinding guard_binding(const ProcessGrant& grant) {
  const ProcessCommon& c = grant.common;
  GuardBinding binding;
  binding.jobRef = c.jobRef;
  binding.importRef = c.importRef;
  binding.sourceRevision = c.source.copy.sourceRevision;
  binding.attemptId = c.jobRef;
  binding.effectOperationId = c.jobRef;
  binding.effectRevision = c.importRevision;
  binding.nativeGeneration = c.nativeGeneration;
  binding.sidecarGeneration = c.sidecarGeneration;
  binding.fence = c.importRevision;
  binding.processGrant = c.processGrant;
  return binding;
}

// Uses the member names from_json reads these two parts from, so both sides must change together.
Value metadata_binding(const ProcessGrant& grant) {
  Value out = Value::object();
  out["sourceAdmission"] = grant.authority.sourceAdmission.to_json();
  out["projectEnvironment"] = grant.authority.projectEnvironment.to_json();
  return out;
}

std::expected<process_grant::ProcessGrant, json::ReadError> process_grant::ProcessGrantForm::read(
    const json::Value& v, std::string_view path) {
  return process_grant::ProcessGrant::from_json(v, path);
}

}  // namespace caldermoss::imports::process_grant

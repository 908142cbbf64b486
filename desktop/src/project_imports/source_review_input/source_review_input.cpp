/*
 * Decides which Git reference names are acceptable and turns the result of a GitHub version check
 * into JSON. git_ref() works from cheap whole-text tests to a decoding pass, then the secret
 * check, then the slash-separated components. The to_json() methods nest: an inspection writes its
 * identity, which writes its access, repository and ref options.
 */
#include "project_imports/source_review_input/source_review_input.hpp"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "project_imports/types/safe_text.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::project_imports::source_review_input {
namespace {

bool refused_character(char32_t cp) {
  // Covers the ASCII controls and space, then DEL and the C1 controls.
  if (cp <= 0x20 || (cp >= 0x7f && cp <= 0x9f))
    return true;
  switch (cp) {
    case '~':
    case '^':
    case ':':
    case '?':
    case '*':
    case '[':
    case '\\':
      return true;
    default:
      break;
  }
  // The Unicode category catches what the ranges miss, such as the no-break space U+00A0 or the
  // invisible U+200B, which could make two names look alike.
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         type == U_FORMAT_CHAR;
}

bool component_ok(std::string_view component) {
  if (component.empty() || component.front() == '.')
    return false;
  constexpr std::string_view kLock = ".lock";
  // The length test comes first because the subtraction would wrap around for a shorter component.
  // For "main.LOCK" the last five characters match whatever their case, so it is refused.
  return component.size() < kLock.size() ||
         !text::ascii_iequals(component.substr(component.size() - kLock.size()), kLock);
}

}  // namespace

bool git_ref(std::string_view text) {
  // The empty test must stay first, since front() and back() need at least one character.
  if (text.empty() || text == "@" || text.front() == '/' || text.front() == '-' ||
      text.back() == '.' || text.find("@{") != std::string_view::npos ||
      text.find("..") != std::string_view::npos) {
    return false;
  }
  std::size_t units = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto decoded = text::decode_first(rest);
    if (!decoded)
      return false;
    // A code point above U+FFFF takes a surrogate pair in UTF-16, so one emoji counts as 2 units
    // although it is 4 bytes of UTF-8.
    units += decoded->code_point > 0xffff ? 2u : 1u;
    if (units > kGitRefMaxUnits || refused_character(decoded->code_point))
      return false;
    rest.remove_prefix(decoded->length);
  }
  if (types::contains_secret_token(text))
    return false;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    // A trailing slash leaves start equal to the size, which substr() allows; the empty component
    // it yields is refused, so "refs/heads/" fails here.
    if (!component_ok(text.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

std::string_view to_string(SourceRefOption::Kind kind) {
  switch (kind) {
    case SourceRefOption::Kind::branch:
      return "branch";
    case SourceRefOption::Kind::tag:
      return "tag";
    case SourceRefOption::Kind::commit:
      break;
  }
  return "commit";
}

json::Value SourceRefOption::to_json() const {
  json::Value out = json::Value::object();
  out["kind"] = std::string(to_string(kind));
  out["name"] = name;
  out["sha"] = sha;
  return out;
}

json::Value RepositoryIdentity::to_json() const {
  json::Value out = json::Value::object();
  out["host"] = host;
  out["repositoryId"] = repositoryId;
  out["owner"] = owner;
  out["name"] = name;
  out["defaultBranch"] = defaultBranch;
  return out;
}

json::Value RepositoryAccess::to_json() const {
  // The enum value is the index, so both lists must follow the order of the enumerators.
  static constexpr const char* kRead[] = {"allowed", "auth_required", "denied", "unknown"};
  static constexpr const char* kPush[] = {"allowed", "denied", "unknown"};
  json::Value out = json::Value::object();
  out["read"] = kRead[static_cast<int>(read)];
  out["push"] = kPush[static_cast<int>(push)];
  return out;
}

json::Value GithubSourceIdentity::to_json() const {
  json::Value out = json::Value::object();
  out["kind"] = "github";
  out["access"] = access.to_json();
  out["refOptions"] = json::Value::array();
  for (const auto& option : ref_options)
    out["refOptions"].push_back(option.to_json());
  out["repository"] = repository.to_json();
  out["selectedRef"] = selected_ref;
  out["capturedSha"] = captured_sha;
  out["refsTruncated"] = refs_truncated;
  return out;
}

json::Value GithubVersionInspection::to_json() const {
  json::Value out = json::Value::object();
  out["importRef"] = import_ref;
  out["revision"] = revision;
  out["inspectionRef"] = inspection_ref;
  out["selectionRef"] = selection_ref;
  out["sourceRevision"] = source_revision;
  out["inspectedAt"] = inspected_at;
  out["complete"] = complete;
  // These members are written as null rather than left out, because the strict reader of a
  // github_version inspection requires them to be present.
  out["boundary"] = nullptr;
  out["identity"] = identity.to_json();
  out["changes"] = nullptr;
  out["totals"] = nullptr;
  out["inventory"] = nullptr;
  out["blocker"] = nullptr;
  return out;
}

}  // namespace caldermoss::project_imports::source_review_input

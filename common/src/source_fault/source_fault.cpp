/*
 * Turns source faults into user text and JSON, and reads them back from JSON. A fault's kind is
 * the index into one table of names and texts, so both directions of the name mapping rest on the
 * row order. Four kinds carry fields; their sentences are built in user_text and their JSON is an
 * object, while the others are a fixed sentence and a plain string. Paths are judged when a fault
 * is made from a raw path and again when it is displayed, because the reader stores whatever path
 * the JSON holds. The reader checks the shape first and only then fetches fields by name or
 * position.
 */
#include "source_fault/source_fault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/source_fault_json.hpp"
#include "source_sensitive/source_sensitive.hpp"
#include "text/ascii.hpp"

namespace caldermoss::source_fault {
namespace {

struct NamedText {
  std::string_view name;
  std::string_view text;  // empty for the faults whose text is formatted
};

// Row i belongs to the Kind whose value is i: json_name indexes by kind and fault_kind_from_name
// casts the index back. A row added or moved without the same change to Kind would silently rename
// faults. Too many rows do not compile, but too few do, leaving empty names at the end.
constexpr std::array<NamedText, SourceFault::kKindCount> kFaults = {{
    {"auth_required", "Sign in to GitHub or check the repository address."},
    {"github_access_denied",
     "Check the repository address or switch to a GitHub account with access."},
    {"github_unavailable",
     "GitHub could not be reached. Try again when the connection is available."},
    {"github_timeout", "The GitHub request timed out. Try again."},
    {"github_rate_limited", "GitHub is limiting requests. Try again later."},
    {"git_attributes_mismatch",
     "Git attributes change the reviewed file bytes. Resolve these attributes before importing."},
    {"git_head_unborn",
     "This Git repository has no first commit yet. Commit your files and check again, or use files "
     "only with new local history."},
    {"unsafe_path", "The import path is unavailable or unsafe."},
    {"destination_overlaps_source",
     "Choose a Projects home outside the selected source folder before starting a new import."},
    {"copy_destination_conflict",
     "Choose an unused project name and confirm the Projects location."},
    {"copy_destination_unavailable", "Choose a Projects location that Caldermoss can write to."},
    {"lfs_unavailable", "Required Git LFS content could not be qualified for this source."},
    {"files_only_incomplete", ""},
    {"source_file_too_large", ""},
    {"selected_changes_too_large", ""},
    {"lfs_support_unavailable",
     "The Git LFS object is present, but trusted LFS support is unavailable for this import."},
    {"submodule_unavailable", "Required submodule content could not be qualified for this source."},
    {"source_changed", "The source changed. Inspect and review it again."},
    {"limit_exceeded", "The import exceeds the supported limits."},
    {"bound_exceeded", ""},
    {"copy_deadline_exceeded",
     "Git did not finish copying the repository within the 15-minute import limit."},
    {"copy_command_timed_out",
     "A Git command exceeded its 2-minute limit while preparing the copy."},
    {"copy_output_limit_exceeded",
     "Git produced more than 4 MiB of command output while copying the repository."},
    {"copy_history_limit_exceeded",
     "The repository’s copied Git history exceeded the 4 GiB limit."},
    {"copy_history_depth_exceeded",
     "The copied Git history exceeded the supported directory depth of 64."},
    {"copy_git_unavailable",
     "Caldermoss's included Git tools could not run. Repair the included tools before trying "
     "again."},
    {"copy_git_access_denied",
     "GitHub did not let Caldermoss read this repository. Check the repository and your GitHub "
     "access before trying again."},
    {"copy_git_revision_unavailable",
     "Git could not find the selected version. Review the source and choose an available version "
     "before trying again."},
    {"copy_git_network_failed",
     "The connection to GitHub failed during the copy. Try again when the connection is "
     "available."},
    {"copy_git_storage_failed",
     "Git could not write the copy. Check available disk space and folder permissions before "
     "trying again."},
    {"copy_git_connection_untrusted",
     "Caldermoss could not verify the secure connection to GitHub. Check the connection's "
     "certificate before trying again."},
    {"copy_git_failed",
     "Git could not copy the selected version. Your original project is unchanged."},
    {"cancelled", "The import was cancelled."},
    {"access_denied", "Required import files cannot be accessed."},
    {"dependency_unavailable", "A required import dependency is unavailable."},
    {"policy_unavailable", "Safe import operations are unavailable on this platform."},
    {"evidence_incomplete", "The import could not be verified."},
    {"shutdown_unconfirmed", "Import shutdown could not be confirmed."},
    {"unsupported_git_metadata",
     "Use an ordinary complete clone, or select the repository on GitHub. This Git metadata layout "
     "is not supported for import."},
    {"external_git_metadata",
     "Forvale can’t verify a complete copy of this Git worktree or checkout from the files in this "
     "folder. Choose the main checkout or a complete independent clone."},
    {"sensitive_tracked_file",
     "Inspect this source again to import it with sensitive files excluded."},
}};

// Indexed by SourceLimit, in the order of kSourceLimitNames. The empty third entry is
// folder_scan_bytes, for which user_text returns a sentence of its own before it reaches this
// table.
constexpr std::array<std::string_view, 8> kLimitHeads = {
    "A source file exceeded the file size limit",
    "Source content exceeded the total size limit",
    "",
    "The source exceeded the entry count limit",
    "The source exceeded the directory depth limit",
    "The repository exceeded the Git history size limit",
    "A Git command exceeded the output limit",
    "The import exceeded its time limit",
};
// Parallel to kLimitHeads. Each unit brings its own leading space so that the depth limit, which
// has no unit, prints as a bare number.
constexpr std::array<std::string_view, 8> kLimitUnits = {" bytes", " bytes", "",       " entries",
                                                         "",       " bytes", " bytes", " ms"};

// Older writers named these faults separately; they read as policy_unavailable.
constexpr std::array<std::string_view, 2> kLegacyPolicyNames = {"native_sandbox_unavailable",
                                                                "preview_loopback_unavailable"};

constexpr std::string_view kOpenQuote = "\u201C";
constexpr std::string_view kCloseQuote = "\u201D";

using json::ReadError;
using json::ReadErrorKind;
using json::Value;
using Kind = SourceFault::Kind;

std::size_t index_of(Kind kind) {
  return static_cast<std::size_t>(kind);
}

// Decides the JSON shape for writer and reader alike: true means an object with fields, false a
// plain string. These are also the kinds whose text in kFaults is empty, so a new kind with fields
// needs a change here, in user_text and in both switches on the JSON side.
bool has_fields(Kind kind) {
  return kind == Kind::FilesOnlyIncomplete || kind == Kind::SourceFileTooLarge ||
         kind == Kind::SelectedChangesTooLarge || kind == Kind::BoundExceeded;
}

// Lower-cases for comparing with the fixed ASCII file names below. Besides ASCII, only the Kelvin
// sign lower-cases to an ASCII letter, so mapping it too gives the full-mapping answer here.
std::string name_lower(std::string_view s) {
  std::string out = text::ascii_lower(s);
  constexpr std::string_view kKelvin = "\u212A";
  // The search resumes at the replaced position. The three bytes of the sign have become one
  // there, so nothing is skipped and two signs in a row are both mapped.
  for (std::size_t at = out.find(kKelvin); at != std::string::npos; at = out.find(kKelvin, at)) {
    out.replace(at, kKelvin.size(), "k");
  }
  return out;
}

// Keeps empty parts, which is how portable notices doubled and trailing slashes: "a//b" gives "a",
// "", "b" and "a/" gives "a", "". The result has at least one part, even for empty input. The
// parts are views into `s` and must not outlive its storage.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = s.find('/', begin);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(begin));
      return parts;
    }
    parts.push_back(s.substr(begin, slash - begin));
    begin = slash + 1;
  }
}

// Looks at the character that starts at byte i. The two-byte form is recognised at its lead byte,
// so U+0085 (C2 85) is reported at the C2; the bounds test keeps a C2 at the very end from reading
// past the view.
bool is_control_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F)
    return true;
  // U+0080..U+009F are encoded as C2 80..C2 9F.
  return b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// A relative import path usable on every platform the project may later be placed on.
bool portable(std::string_view path) {
  if (safe_text::contains_secret_token(path))
    return false;
  // The empty case has to be ruled out before front() is called below.
  if (path.empty() || path.size() > 4096)
    return false;
  if (path.front() == '/')
    return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_control_at(path, i))
      return false;
  }
  // The backslash is a separator on Windows and the others are not allowed in its file names.
  // Refusing the colon also rules out drive prefixes such as "C:".
  if (path.find_first_of("\\<>:\"|?*") != std::string_view::npos)
    return false;
  for (std::string_view part : split(path)) {
    // Empty parts come from doubled or trailing slashes, and the dot parts would let a path step
    // out of its folder. This test also makes the back() calls below valid.
    if (part.empty() || part == "." || part == "..")
      return false;
    // Windows drops trailing spaces and dots from a name, so "a." would land on the same file as
    // "a".
    if (part.back() == ' ' || part.back() == '.')
      return false;
    const std::string lower = name_lower(part);
    // Compares the whole part, so ".git" and ".GIT" are refused at any depth while ".gitignore"
    // passes.
    if (lower == ".git")
      return false;
    // Windows reserves device names whatever the extension, so only the text before the first dot
    // counts: "con.txt" gives "con" and is refused. Without a dot, find returns npos and the stem
    // is the whole part. The view points into `lower`, which must stay alive beside it.
    const std::string_view stem = std::string_view(lower).substr(0, lower.find('.'));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
      return false;
    // The digit runs from 1 to 9 and the length must be exactly four: "com1.log" is refused,
    // "com0" and "com10" pass.
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
        stem[3] >= '1' && stem[3] <= '9') {
      return false;
    }
  }
  return true;
}

std::string quoted(const std::string& path) {
  return fmt::format("{}{}{}", kOpenQuote, path, kCloseQuote);
}

// A stored path is shown only if it still passes the display check.
std::optional<std::string> shown(const std::optional<std::string>& path) {
  if (!path)
    return std::nullopt;
  return diagnostic_path(*path);
}

// Built from the same tables that fault_kind_from_name searches, so the error message cannot drift
// from what is accepted.
std::string accepted_names() {
  std::string out;
  for (const auto& f : kFaults) {
    if (!out.empty())
      out += ", ";
    out += fmt::format("`{}`", f.name);
  }
  for (auto legacy : kLegacyPolicyNames)
    out += fmt::format(", `{}`", legacy);
  return out;
}

ReadError unknown_variant(std::string_view path) {
  return ReadError::invalid(std::string(path),
                            "unknown variant, expected one of " + accepted_names());
}

// Extends a dotted location for error messages: "a" and "max" give "a.max", and an empty path
// gives just "max", without a leading dot.
std::string member(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

}  // namespace

// The index is not checked, so `limit` must be one of the eight named values. Their order in
// kSourceLimitNames has to match the SourceLimit enumerators, since source_limit_from_name casts
// the index back.
std::string_view json_name(SourceLimit limit) {
  return kSourceLimitNames[static_cast<std::size_t>(limit)];
}

std::optional<SourceLimit> source_limit_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceLimitNames.size(); ++i) {
    if (kSourceLimitNames[i] == name)
      return static_cast<SourceLimit>(i);
  }
  return std::nullopt;
}

std::string_view json_name(SourceFault::Kind kind) {
  return kFaults[index_of(kind)].name;
}

std::optional<SourceFault::Kind> fault_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFaults.size(); ++i) {
    if (kFaults[i].name == name)
      return static_cast<Kind>(i);
  }
  // Old names are only read, never written: a fault read as "native_sandbox_unavailable" is
  // written again as "policy_unavailable".
  if (std::find(kLegacyPolicyNames.begin(), kLegacyPolicyNames.end(), name) !=
      kLegacyPolicyNames.end()) {
    return Kind::PolicyUnavailable;
  }
  return std::nullopt;
}

SourceFault SourceFault::files_only_incomplete(std::string_view path) {
  return files_only_incomplete_at(diagnostic_path(path));
}

// A path that may not be shown is dropped while both sizes are kept, so the fault still says how
// far over the limit the file was.
SourceFault SourceFault::file_too_large(std::string_view path, std::uint64_t max,
                                        std::uint64_t observed) {
  return source_file_too_large(diagnostic_path(path), max, observed);
}

// Kinds with fields get their sentence here; the rest take theirs from kFaults. Paths go through
// shown() and not straight from the fault, because one read from JSON was never judged.
std::string SourceFault::user_text() const {
  switch (kind()) {
    case Kind::FilesOnlyIncomplete: {
      const auto p = shown(path());
      return fmt::format(
          "The selected folder is missing required Git content{}. Restore the missing files or "
          "choose a complete source.",
          p ? " " + quoted(*p) : std::string());
    }
    case Kind::SourceFileTooLarge: {
      const auto p = shown(path());
      std::string size = format_size(observed());
      std::string limit = format_size(max());
      // Never state the same size twice: fall back to the exact counts.
      if (size == limit) {
        size = fmt::format("{} bytes", observed());
        limit = fmt::format("{} bytes", max());
      }
      return fmt::format(
          "{} is {}. The file limit is {}. Choose a version or folder without this file, or leave "
          "it out of the selection.",
          p ? quoted(*p) : std::string("A source file"), size, limit);
    }
    case Kind::SelectedChangesTooLarge:
      return fmt::format(
          "The selected changes would make the copy {}. Choose fewer files or use Last commit to "
          "stay within the {} limit.",
          format_size(observed()), format_size(max()));
    case Kind::BoundExceeded: {
      // Must come before the table lookup, whose entries for this limit are empty. Only the
      // maximum is mentioned here, not the observed value.
      if (bound() == SourceLimit::FolderScanBytes) {
        return fmt::format(
            "Forvale can review up to {} of working files in a folder. Choose a smaller source.",
            format_size(max()));
      }
      const auto b = static_cast<std::size_t>(bound());
      // For entries with max 100 and observed 101 this gives "The source exceeded the entry count
      // limit (limit 100 entries, observed 101 entries)."
      return fmt::format("{} (limit {}{}, observed {}{}).", kLimitHeads[b], max(), kLimitUnits[b],
                         observed(), kLimitUnits[b]);
    }
    default:
      return std::string(kFaults[index_of(kind())].text);
  }
}

// Picks the largest unit that the value reaches, then rounds to one decimal: 1536 gives "1.5 KiB".
// The unit is chosen before rounding, so 1048575, one byte short of a MiB, prints as "1024.0 KiB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  const auto scaled = [bytes](std::uint64_t unit) {
    return static_cast<double>(bytes) / static_cast<double>(unit);
  };
  if (bytes >= kGiB)
    return fmt::format("{:.1f} GiB", scaled(kGiB));
  if (bytes >= kMiB)
    return fmt::format("{:.1f} MiB", scaled(kMiB));
  if (bytes >= kKiB)
    return fmt::format("{:.1f} KiB", scaled(kKiB));
  return fmt::format("{} bytes", bytes);
}

// Every check must pass, and a refusal does not say which one failed. user_text runs this again on
// stored paths, so a stricter rule here also applies to faults written earlier.
std::optional<std::string> diagnostic_path(std::string_view path) {
  if (!safe_text::safe_text(path, 128))
    return std::nullopt;
  if (!portable(path))
    return std::nullopt;
  if (source_sensitive::classify(path) == source_sensitive::SensitivityClass::sensitive)
    return std::nullopt;
  return std::string(path);
}

void to_json_value(const SourceFault& fault, Value& out) {
  const std::string name(json_name(fault.kind()));
  // Faults without fields end here, so the switch below meets only the four kinds with fields and
  // its default can stand for BoundExceeded. Another kind added to has_fields would fall into that
  // default unless it gets its own case.
  if (!has_fields(fault.kind())) {
    out = name;
    return;
  }
  Value fields = Value::object();
  switch (fault.kind()) {
    case Kind::FilesOnlyIncomplete:
      // The member is written even without a path, as null, and read_path turns null back into an
      // absent path.
      fields["path"] = fault.path() ? Value(*fault.path()) : Value(nullptr);
      break;
    case Kind::SourceFileTooLarge:
      fields["path"] = fault.path() ? Value(*fault.path()) : Value(nullptr);
      fields["max"] = fault.max();
      fields["observed"] = fault.observed();
      break;
    case Kind::SelectedChangesTooLarge:
      fields["max"] = fault.max();
      fields["observed"] = fault.observed();
      break;
    default:  // BoundExceeded
      fields["bound"] = std::string(json_name(fault.bound()));
      fields["max"] = fault.max();
      fields["observed"] = fault.observed();
      break;
  }
  // The finished shape is, for example, {"bound_exceeded": {"bound": "entries", "max": 100,
  // "observed": 101}}.
  out = Value::object();
  out[name] = std::move(fields);
}

std::expected<std::string, json::WriteError> write_source_fault(const SourceFault& fault) {
  Value v;
  to_json_value(fault, v);
  return json::write(v);
}

std::expected<SourceLimit, ReadError> read_source_limit(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(text, json::as_string(value, path));
  auto limit = source_limit_from_name(text);
  if (!limit) {
    std::string names;
    for (auto n : kSourceLimitNames)
      names += fmt::format("{}`{}`", names.empty() ? "" : ", ", n);
    return std::unexpected(
        ReadError::invalid(std::string(path), "unknown variant, expected one of " + names));
  }
  return *limit;
}

namespace {

// The fields of one variant, from an object (unknown members ignored) or an array in field order.
struct FieldSource {
  const Value* object = nullptr;
  const Value* array = nullptr;
  std::string path;

  // The field at `index` in array form or named `name` in object form; nullptr when absent.
  const Value* get(std::size_t index, const char* name) const {
    // The index is not checked here; read_source_fault compares the array's size with the field
    // count before it sets `array`.
    if (array != nullptr)
      return &(*array)[index];
    const auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
  }
};

// A missing member and a null both mean no path, unlike the counts, which must be present. The
// text is taken as it stands, since whether it may be displayed is decided in user_text.
std::expected<std::optional<std::string>, ReadError> read_path(const FieldSource& s,
                                                               std::size_t index) {
  const Value* v = s.get(index, "path");
  if (v == nullptr || v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(text, json::as_string(*v, member(s.path, "path")));
  return std::optional<std::string>{std::move(text)};
}

std::expected<std::uint64_t, ReadError> read_count(const FieldSource& s, std::size_t index,
                                                   const char* name) {
  const Value* v = s.get(index, name);
  // Happens only in object form, as get() returns an element for every index in array form. A null
  // count is present, so it goes on to as_u64.
  if (v == nullptr) {
    return std::unexpected(ReadError{ReadErrorKind::missing_member,
                                     fmt::format("missing field `{}`", name),
                                     member(s.path, name)});
  }
  return json::as_u64(*v, member(s.path, name));
}

}  // namespace

std::expected<SourceFault, ReadError> read_source_fault(const Value& value, std::string_view path) {
  if (value.is_string()) {
    const auto kind = fault_kind_from_name(value.get_ref<const std::string&>());
    if (!kind)
      return std::unexpected(unknown_variant(path));
    // A bare name cannot supply the counts or the path, so "bound_exceeded" as a string is refused
    // where "cancelled" is accepted.
    if (has_fields(*kind)) {
      return std::unexpected(
          ReadError{ReadErrorKind::wrong_type, "this fault needs its fields", std::string(path)});
    }
    return SourceFault(*kind);
  }
  // Exactly one member is required, because its key selects the fault; with none or several there
  // would be no single choice. It also makes begin() below valid to dereference.
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(ReadError{ReadErrorKind::wrong_type,
                                     "expected a fault name or an object with one fault",
                                     std::string(path)});
  }
  const auto only = value.begin();
  const std::string& name = only.key();
  const Value& body = only.value();
  const auto kind = fault_kind_from_name(name);
  if (!kind)
    return std::unexpected(unknown_variant(path));
  const std::string inner = member(path, name);
  // The reverse of the string case: {"cancelled": {}} is refused. The older names map to a kind
  // without fields, so they too are accepted only as strings.
  if (!has_fields(*kind)) {
    return std::unexpected(ReadError{ReadErrorKind::wrong_type, "this fault has no fields", inner});
  }
  // Must agree with the positions used in the switch below. The 3 covers both SourceFileTooLarge
  // (path, max, observed) and BoundExceeded (bound, max, observed).
  const std::size_t field_count = *kind == Kind::FilesOnlyIncomplete       ? 1
                                  : *kind == Kind::SelectedChangesTooLarge ? 2
                                                                           : 3;
  FieldSource fields;
  fields.path = inner;
  if (body.is_object()) {
    fields.object = &body;
  } else if (body.is_array()) {
    // The size must match exactly, while an object may hold extra members: [10, 12] is a complete
    // selected_changes_too_large, but [10, 12, 0] is refused. The unchecked indexing in
    // FieldSource::get depends on this test.
    if (body.size() != field_count) {
      return std::unexpected(ReadError{
          ReadErrorKind::invalid_value,
          fmt::format("expected {} fields in order, got {}", field_count, body.size()), inner});
    }
    fields.array = &body;
  } else {
    return std::unexpected(
        ReadError{ReadErrorKind::wrong_type, "expected the fault's fields", inner});
  }

  switch (*kind) {
    case Kind::FilesOnlyIncomplete: {
      CALDERMOSS_TRY(p, read_path(fields, 0));
      return SourceFault::files_only_incomplete_at(std::move(p));
    }
    case Kind::SourceFileTooLarge: {
      CALDERMOSS_TRY(p, read_path(fields, 0));
      CALDERMOSS_TRY(max, read_count(fields, 1, "max"));
      CALDERMOSS_TRY(observed, read_count(fields, 2, "observed"));
      return SourceFault::source_file_too_large(std::move(p), max, observed);
    }
    case Kind::SelectedChangesTooLarge: {
      CALDERMOSS_TRY(max, read_count(fields, 0, "max"));
      CALDERMOSS_TRY(observed, read_count(fields, 1, "observed"));
      return SourceFault::selected_changes_too_large(max, observed);
    }
    default: {  // BoundExceeded
      const Value* b = fields.get(0, "bound");
      if (b == nullptr) {
        return std::unexpected(ReadError{ReadErrorKind::missing_member, "missing field `bound`",
                                         member(inner, "bound")});
      }
      CALDERMOSS_TRY(bound, read_source_limit(*b, member(inner, "bound")));
      CALDERMOSS_TRY(max, read_count(fields, 1, "max"));
      CALDERMOSS_TRY(observed, read_count(fields, 2, "observed"));
      return SourceFault::bound_exceeded(bound, max, observed);
    }
  }
}

std::expected<SourceFault, ReadError> parse_source_fault(std::string_view text) {
  json::ReadOptions options;
  // Sets the reader's size limit to 65536 bytes; it has to be in the options before parse is
  // called.
  options.max_bytes = 64 * 1024;
  CALDERMOSS_TRY(value, json::parse(text, options));
  return read_source_fault(value);
}

}  // namespace caldermoss::source_fault

/*
 * Builds one compact JSON text by hand and hashes it, so the member order and spelling below are
 * part of the digest. The small helpers append to a shared string, and review_digest() drives them
 * entry by entry. Reordering entries or members, or renaming one, changes the result for the same
 * review.
 */
#include "digest/digest.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"

namespace caldermoss::imports::source_inventory {
namespace {

// Looks at the last character to decide on the comma, so the string must not be empty and the
// object's brace must already be written.
void member(std::string& out, std::string_view name) {
  if (out.back() != '{')
    out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

void boolean(std::string& out, std::string_view name, bool value) {
  member(out, name);
  out += value ? "true" : "false";
}

// On false the member name has already been appended, so the text is only fit to be dropped.
bool string(std::string& out, std::string_view name, std::string_view value) {
  member(out, name);
  return source_manifest::append_digest_string(out, value);
}

// Copied in without escaping, so the value must already be compact JSON.
void raw_or_null(std::string& out, std::string_view name, const std::optional<std::string>& raw) {
  member(out, name);
  out += raw ? *raw : std::string("null");
}

}  // namespace

std::expected<std::string, SourceFault> review_digest(std::span<const ReviewEntry> entries) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (const ReviewEntry& e : entries) {
    // Only the opening bracket is there before the first entry. An empty list hashes the text
    // "[]".
    if (out.size() > 1)
      out.push_back(',');
    out.push_back('{');
    bool ok = string(out, "entryRef", e.entry_ref);
    boolean(out, "inCapturedCommit", e.in_captured_commit);
    // The append stands left of && so that it runs even after an earlier failure; the result is
    // checked once per entry.
    ok = string(out, "path", e.path) && ok;
    ok = string(out, "kind", named_enum::to_string(e.kind)) && ok;
    member(out, "bytes");
    // An unknown size becomes null, which keeps it distinct from a file of 0 bytes.
    out += e.bytes ? std::to_string(*e.bytes) : std::string("null");
    boolean(out, "executable", e.executable);
    raw_or_null(out, "stagedChange", e.staged_change);
    raw_or_null(out, "worktreeChange", e.worktree_change);
    boolean(out, "untracked", e.untracked);
    boolean(out, "ignored", e.ignored);
    boolean(out, "sensitive", e.sensitive);
    boolean(out, "selectable", e.selectable);
    if (e.exclusion) {
      ok = string(out, "exclusion", named_enum::to_string(*e.exclusion)) && ok;
    } else {
      member(out, "exclusion");
      out += "null";
    }
    ok = string(out, "lfs", named_enum::to_string(e.lfs)) && ok;
    ok = string(out, "submodule", named_enum::to_string(e.submodule)) && ok;
    out.push_back('}');
    if (!ok)
      return std::unexpected(SourceFault(SourceFault::Kind::EvidenceIncomplete));
  }
  out.push_back(']');
  auto hex = digest::sha256_hex(out);
  if (!hex)
    return std::unexpected(SourceFault(SourceFault::Kind::EvidenceIncomplete));
  return *hex;
}

}  // namespace caldermoss::imports::source_inventory

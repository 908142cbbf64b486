#include "project_imports/source_review_types/source_review_types.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/source_github_hosts/source_github_hosts.hpp"
#include "project_imports/source_metadata/source_metadata.hpp"
#include "project_imports/source_types/source_types.hpp"
#include "project_imports/types/safe_text.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"

namespace caldermoss::project_imports::source_review_types {
namespace {

bool in_revision_range(std::uint64_t value) {
  return source_types::revision(value);
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

bool only(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool ref_option_valid(const SourceRefOption& option) {
  using Kind = SourceRefOption::Kind;
  if (!source_review_input::git_ref(option.name) || !commit_id(option.sha))
    return false;
  switch (option.kind) {
    case Kind::branch:
      return option.name.size() >= 11 && option.name.starts_with("refs/heads/");
    case Kind::tag:
      return option.name.size() >= 10 && option.name.starts_with("refs/tags/");
    case Kind::commit:
      return option.name == option.sha;
  }
  return false;
}

bool repository_valid(const RepositoryIdentity& r) {
  const bool id = !r.repositoryId.empty() &&
                  r.repositoryId.find_first_not_of("0123456789") == std::string::npos &&
                  r.repositoryId.front() != '0';
  return r.host == source_github_hosts::current().web_host && id && !r.owner.empty() &&
         r.owner.size() <= 100 && only(r.owner, "-") && source_metadata::safe(r.owner) &&
         !r.name.empty() && r.name.size() <= 100 && only(r.name, "._-") &&
         source_metadata::safe(r.name) && source_review_input::git_ref(r.defaultBranch);
}

bool common_valid(const InspectionCommon& c, bool complete) {
  return types::uuid(c.import_ref) && types::uuid(c.inspection_ref) &&
         types::uuid(c.selection_ref) && in_revision_range(c.revision) &&
         in_revision_range(c.source_revision) && timestamp(c.inspected_at) &&
         c.complete == complete;
}

bool ready_valid(const ReadyInspection& r) {
  if (!common_valid(r, true) || !r.boundary.valid() || !r.boundary.confirmed || !r.identity.valid())
    return false;
  constexpr std::uint64_t kMax = source_types::kMaxRevision;
  if (r.changes.staged > kMax || r.changes.unstaged > kMax || r.changes.untracked > kMax)
    return false;
  if (r.committed_only) {
    if (!*r.committed_only)
      return false;
    if (r.changes != SourceChanges{} || r.identity.kind != SourceKind::local_git)
      return false;
  }
  if (r.constraints.sensitive_entries > kMax || r.constraints.unavailable_lfs > kMax ||
      r.constraints.unavailable_submodules > kMax)
    return false;
  if (r.exclusions && !r.exclusions->valid())
    return false;
  if (r.totals.entries > kMaxEntries)
    return false;
  if (const auto& limit = r.folder_copy_byte_limit) {
    // Above the limit, but never more than twice it: such a folder can be copied in parts.
    if (*limit > kMaxTotalBytes || r.identity.kind != SourceKind::local_folder ||
        r.totals.bytes <= *limit || r.totals.bytes > 2 * *limit)
      return false;
  } else if (r.totals.bytes > kMaxTotalBytes) {
    return false;
  }
  if (r.totals.history_bytes > kMaxHistoryBytes || !r.inventory.valid())
    return false;
  if (r.blockers.size() > kMaxBlockers)
    return false;
  for (const auto& blocker : r.blockers) {
    if (!blocker.valid())
      return false;
  }
  return true;
}

}  // namespace

bool commit_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && lower_hex(text);
}

bool timestamp(std::string_view text) {
  return !text.empty() && text.back() == 'Z' && rfc3339::parse(text).has_value();
}

bool SourceIdentity::valid() const {
  if (ref_options.size() > kMaxRefOptions)
    return false;
  for (const auto& option : ref_options) {
    if (!ref_option_valid(option))
      return false;
  }
  if (kind == SourceKind::local_folder && (!ref_options.empty() || refs_truncated))
    return false;
  if (selected_ref && !source_review_input::git_ref(*selected_ref))
    return false;
  if (captured_sha && !commit_id(*captured_sha))
    return false;
  if (kind == SourceKind::local_folder ? (selected_ref || captured_sha) : !captured_sha)
    return false;
  const bool github = kind == SourceKind::github;
  if (repository.has_value() != github || access.has_value() != github)
    return false;
  return !github || repository_valid(*repository);
}

bool ReviewBoundary::valid() const {
  return source_types::label(selected_label) && source_types::label(root_label) &&
         (!proposed_boundary_ref || types::uuid(*proposed_boundary_ref)) &&
         confirmed == !proposed_boundary_ref.has_value();
}

bool SourceEvidence::valid() const {
  return types::uuid(ref) && in_revision_range(revision) && digest.size() == 64 &&
         lower_hex(digest);
}

std::string_view SourceInspection::status() const {
  static constexpr std::string_view kStatus[] = {"ready", "boundary_confirmation", "github_version",
                                                 "blocked"};
  return kStatus[held_.index()];
}

const InspectionCommon& SourceInspection::common() const {
  return std::visit([](const auto& v) -> const InspectionCommon& { return v; }, held_);
}

InspectionBinding SourceInspection::binding() const {
  const auto& c = common();
  return {c.import_ref, c.source_revision, c.inspection_ref};
}

bool SourceInspection::valid() const {
  if (const auto* r = ready())
    return ready_valid(*r);
  if (const auto* b = boundary_confirmation()) {
    return common_valid(*b, false) && b->boundary.valid() && !b->boundary.confirmed &&
           b->boundary.proposed_boundary_ref.has_value();
  }
  if (const auto* g = github_version()) {
    const auto& id = g->identity;
    if (!common_valid(*g, false) || !id.valid() || id.kind != SourceKind::github || !id.access ||
        id.access->read != RepositoryAccess::Read::allowed || !id.selected_ref || !id.captured_sha)
      return false;
    for (const auto& option : id.ref_options) {
      if (option.name == *id.selected_ref && option.sha == *id.captured_sha)
        return true;
    }
    return false;
  }
  const auto& b = *blocked();
  return common_valid(b, false) && (!b.boundary || b.boundary->valid()) && b.blocker.valid();
}

SourceInspection from_github_check(const source_review_input::GithubVersionInspection& checked) {
  GithubVersionInspection out;
  static_cast<InspectionCommon&>(out) = {
      checked.import_ref,      checked.revision,     checked.inspection_ref, checked.selection_ref,
      checked.source_revision, checked.inspected_at, checked.complete};
  const auto& id = checked.identity;
  out.identity = {SourceKind::github, id.ref_options,  id.refs_truncated, id.repository,
                  id.access,          id.selected_ref, id.captured_sha};
  return SourceInspection(std::move(out));
}

bool SourceReviewReceipt::valid() const {
  if (!types::uuid(import_ref) || !types::uuid(inspection_ref) || !types::uuid(review_ref) ||
      !in_revision_range(revision) || !in_revision_range(source_revision) || !manifest.valid())
    return false;
  if (pr_base && !source_review_input::git_ref(*pr_base))
    return false;
  if (pr_base_sha && !commit_id(*pr_base_sha))
    return false;
  if (pr_base.has_value() != pr_base_sha.has_value())
    return false;
  return selected.entries <= kMaxEntries && selected.bytes <= kMaxTotalBytes &&
         selected.history_bytes <= kMaxHistoryBytes && timestamp(reviewed_at);
}

}  // namespace caldermoss::project_imports::source_review_types

namespace caldermoss::project_imports::types {

namespace rt = source_review_types;
using json::ObjectReader;
using json::ReadError;
using json::Value;
using source_review_input::RepositoryAccess;
using source_review_input::RepositoryIdentity;
using source_review_input::SourceRefOption;
template <class T>
using Read = std::expected<T, ReadError>;

namespace {

Read<ObjectReader> object_of(const Value& v, std::string_view path) {
  return ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

// One of a fixed list of words, by index.
template <class E, std::size_t N>
Read<E> word(const Value& v, std::string_view path, const std::string_view (&words)[N]) {
  CALDERMOSS_TRY(text, json::as_string(v, path));
  for (std::size_t i = 0; i < N; ++i) {
    if (text == words[i])
      return static_cast<E>(i);
  }
  return std::unexpected(ReadError::invalid(std::string(path), "unknown variant"));
}

constexpr std::string_view kRefKinds[] = {"branch", "tag", "commit"};
constexpr std::string_view kReadWords[] = {"allowed", "auth_required", "denied", "unknown"};
constexpr std::string_view kPushWords[] = {"allowed", "denied", "unknown"};

template <class T>
Read<T> member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return JsonRecord<T>::read(*v, r.member_path(name));
}

// Present; null or the record.
template <class T>
Read<std::optional<T>> nullable(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return JsonRecord<std::optional<T>>::read(*v, r.member_path(name));
}

Read<std::optional<std::string>> nullable_string(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(s, json::as_string(*v, r.member_path(name)));
  return std::optional<std::string>{std::move(s)};
}

// A member that must be present and hold null.
Read<void> null_only(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (!v->is_null())
    return std::unexpected(ReadError::invalid(r.member_path(name), "expected null"));
  return {};
}

template <class T>
void put(Value& out, std::string_view name, const T& record) {
  JsonRecord<T>::write(record, out[std::string(name)]);
}

Value nullable_text(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

}  // namespace

template <>
struct JsonRecord<SourceRefOption> {
  static Read<SourceRefOption> read(const Value& v, std::string_view path) {
    CALDERMOSS_TRY(r, object_of(v, path));
    SourceRefOption o;
    CALDERMOSS_TRY(kind, r.value("kind"));
    CALDERMOSS_TRY_ASSIGN(o.kind,
                          word<SourceRefOption::Kind>(*kind, r.member_path("kind"), kRefKinds));
    CALDERMOSS_TRY_ASSIGN(o.name, r.string("name"));
    CALDERMOSS_TRY_ASSIGN(o.sha, r.string("sha"));
    CALDERMOSS_CHECK(r.finish());
    return o;
  }
  static void write(const SourceRefOption& o, Value& out) { out = o.to_json(); }
};

template <>
struct JsonRecord<RepositoryIdentity> {
  static Read<RepositoryIdentity> read(const Value& v, std::string_view path) {
    CALDERMOSS_TRY(r, object_of(v, path));
    RepositoryIdentity id;
    CALDERMOSS_TRY_ASSIGN(id.host, r.string("host"));
    CALDERMOSS_TRY_ASSIGN(id.repositoryId, r.string("repositoryId"));
    CALDERMOSS_TRY_ASSIGN(id.owner, r.string("owner"));
    CALDERMOSS_TRY_ASSIGN(id.name, r.string("name"));
    CALDERMOSS_TRY_ASSIGN(id.defaultBranch, r.string("defaultBranch"));
    CALDERMOSS_CHECK(r.finish());
    return id;
  }
  static void write(const RepositoryIdentity& id, Value& out) { out = id.to_json(); }
};

template <>
struct JsonRecord<RepositoryAccess> {
  static Read<RepositoryAccess> read(const Value& v, std::string_view path) {
    CALDERMOSS_TRY(r, object_of(v, path));
    RepositoryAccess a;
    CALDERMOSS_TRY(read_word, r.value("read"));
    CALDERMOSS_TRY_ASSIGN(
        a.read, word<RepositoryAccess::Read>(*read_word, r.member_path("read"), kReadWords));
    CALDERMOSS_TRY(push_word, r.value("push"));
    CALDERMOSS_TRY_ASSIGN(
        a.push, word<RepositoryAccess::Push>(*push_word, r.member_path("push"), kPushWords));
    CALDERMOSS_CHECK(r.finish());
    return a;
  }
  static void write(const RepositoryAccess& a, Value& out) { out = a.to_json(); }
};

Read<rt::SourceIdentity> JsonRecord<rt::SourceIdentity>::read(const Value& v,
                                                              std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::SourceIdentity id;
  CALDERMOSS_TRY(kind, r.value("kind"));
  CALDERMOSS_TRY_ASSIGN(id.kind, read_enum<rt::SourceKind>(*kind, r.member_path("kind")));
  CALDERMOSS_TRY_ASSIGN(id.ref_options, member<std::vector<SourceRefOption>>(r, "refOptions"));
  CALDERMOSS_TRY_ASSIGN(id.refs_truncated, r.boolean("refsTruncated"));
  CALDERMOSS_TRY_ASSIGN(id.repository, nullable<RepositoryIdentity>(r, "repository"));
  CALDERMOSS_TRY_ASSIGN(id.access, nullable<RepositoryAccess>(r, "access"));
  CALDERMOSS_TRY_ASSIGN(id.selected_ref, nullable_string(r, "selectedRef"));
  CALDERMOSS_TRY_ASSIGN(id.captured_sha, nullable_string(r, "capturedSha"));
  CALDERMOSS_CHECK(r.finish());
  return id;
}

void JsonRecord<rt::SourceIdentity>::write(const rt::SourceIdentity& id, Value& out) {
  out = Value::object();
  out["kind"] = std::string(named_enum::to_string(id.kind));
  put(out, "refOptions", id.ref_options);
  out["refsTruncated"] = id.refs_truncated;
  put(out, "repository", id.repository);
  put(out, "access", id.access);
  out["selectedRef"] = nullable_text(id.selected_ref);
  out["capturedSha"] = nullable_text(id.captured_sha);
}

Read<rt::ReviewBoundary> JsonRecord<rt::ReviewBoundary>::read(const Value& v,
                                                              std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::ReviewBoundary b;
  CALDERMOSS_TRY(kind, r.value("kind"));
  CALDERMOSS_TRY_ASSIGN(b.kind, read_enum<rt::BoundaryKind>(*kind, r.member_path("kind")));
  CALDERMOSS_TRY_ASSIGN(b.selected_label, r.string("selectedLabel"));
  CALDERMOSS_TRY_ASSIGN(b.root_label, r.string("rootLabel"));
  CALDERMOSS_TRY_ASSIGN(b.confirmed, r.boolean("confirmed"));
  CALDERMOSS_TRY_ASSIGN(b.proposed_boundary_ref, nullable_string(r, "proposedBoundaryRef"));
  CALDERMOSS_CHECK(r.finish());
  return b;
}

void JsonRecord<rt::ReviewBoundary>::write(const rt::ReviewBoundary& b, Value& out) {
  out = Value::object();
  out["kind"] = std::string(named_enum::to_string(b.kind));
  out["selectedLabel"] = b.selected_label;
  out["rootLabel"] = b.root_label;
  out["confirmed"] = b.confirmed;
  out["proposedBoundaryRef"] = nullable_text(b.proposed_boundary_ref);
}

Read<rt::SourceEvidence> JsonRecord<rt::SourceEvidence>::read(const Value& v,
                                                              std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::SourceEvidence e;
  CALDERMOSS_TRY_ASSIGN(e.ref, r.string("ref"));
  CALDERMOSS_TRY_ASSIGN(e.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(e.digest, r.string("digest"));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

void JsonRecord<rt::SourceEvidence>::write(const rt::SourceEvidence& e, Value& out) {
  out = Value::object();
  out["ref"] = e.ref;
  out["revision"] = e.revision;
  out["digest"] = e.digest;
}

Read<rt::SourceTotals> JsonRecord<rt::SourceTotals>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::SourceTotals t;
  CALDERMOSS_TRY_ASSIGN(t.entries, r.u64("entries"));
  CALDERMOSS_TRY_ASSIGN(t.bytes, r.u64("bytes"));
  CALDERMOSS_TRY_ASSIGN(t.history_bytes, r.u64("historyBytes"));
  CALDERMOSS_CHECK(r.finish());
  return t;
}

void JsonRecord<rt::SourceTotals>::write(const rt::SourceTotals& t, Value& out) {
  out = Value::object();
  out["entries"] = t.entries;
  out["bytes"] = t.bytes;
  out["historyBytes"] = t.history_bytes;
}

Read<rt::SourceChanges> JsonRecord<rt::SourceChanges>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::SourceChanges c;
  CALDERMOSS_TRY_ASSIGN(c.staged, r.u64("staged"));
  CALDERMOSS_TRY_ASSIGN(c.unstaged, r.u64("unstaged"));
  CALDERMOSS_TRY_ASSIGN(c.untracked, r.u64("untracked"));
  CALDERMOSS_CHECK(r.finish());
  return c;
}

void JsonRecord<rt::SourceChanges>::write(const rt::SourceChanges& c, Value& out) {
  out = Value::object();
  out["staged"] = c.staged;
  out["unstaged"] = c.unstaged;
  out["untracked"] = c.untracked;
}

Read<rt::SourceConstraints> JsonRecord<rt::SourceConstraints>::read(const Value& v,
                                                                    std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::SourceConstraints c;
  CALDERMOSS_TRY_ASSIGN(c.sensitive_entries, r.u64("sensitiveEntries"));
  CALDERMOSS_TRY_ASSIGN(c.tracked_sensitive_history, r.boolean("trackedSensitiveHistory"));
  CALDERMOSS_TRY_ASSIGN(c.unavailable_lfs, r.u64("unavailableLfs"));
  CALDERMOSS_TRY_ASSIGN(c.unavailable_submodules, r.u64("unavailableSubmodules"));
  CALDERMOSS_CHECK(r.finish());
  return c;
}

void JsonRecord<rt::SourceConstraints>::write(const rt::SourceConstraints& c, Value& out) {
  out = Value::object();
  out["sensitiveEntries"] = c.sensitive_entries;
  out["trackedSensitiveHistory"] = c.tracked_sensitive_history;
  out["unavailableLfs"] = c.unavailable_lfs;
  out["unavailableSubmodules"] = c.unavailable_submodules;
}

namespace {

Read<void> read_common(ObjectReader& r, rt::InspectionCommon& c) {
  CALDERMOSS_TRY_ASSIGN(c.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(c.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(c.inspection_ref, r.string("inspectionRef"));
  CALDERMOSS_TRY_ASSIGN(c.selection_ref, r.string("selectionRef"));
  CALDERMOSS_TRY_ASSIGN(c.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(c.inspected_at, r.string("inspectedAt"));
  CALDERMOSS_TRY_ASSIGN(c.complete, r.boolean("complete"));
  return {};
}

void write_common(const std::string_view status, const rt::InspectionCommon& c, Value& out) {
  out = Value::object();
  out["status"] = std::string(status);
  out["importRef"] = c.import_ref;
  out["revision"] = c.revision;
  out["inspectionRef"] = c.inspection_ref;
  out["selectionRef"] = c.selection_ref;
  out["sourceRevision"] = c.source_revision;
  out["inspectedAt"] = c.inspected_at;
  out["complete"] = c.complete;
}

// Absent and null both mean none.
template <class T>
Read<std::optional<T>> left_out(ObjectReader& r, std::string_view name) {
  const Value* v = r.optional_value(name);
  if (v == nullptr)
    return std::optional<T>{};
  return JsonRecord<std::optional<T>>::read(*v, r.member_path(name));
}

template <>
Read<std::optional<bool>> left_out<bool>(ObjectReader& r, std::string_view name) {
  return r.optional_boolean(name);
}

template <>
Read<std::optional<std::uint64_t>> left_out<std::uint64_t>(ObjectReader& r, std::string_view name) {
  return r.optional_u64(name);
}

Read<rt::SourceInspection> read_variant(ObjectReader& r, std::string_view status) {
  if (status == "ready") {
    rt::ReadyInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_TRY_ASSIGN(x.boundary, member<rt::ReviewBoundary>(r, "boundary"));
    CALDERMOSS_TRY_ASSIGN(x.identity, member<rt::SourceIdentity>(r, "identity"));
    CALDERMOSS_TRY_ASSIGN(x.changes, member<rt::SourceChanges>(r, "changes"));
    CALDERMOSS_TRY_ASSIGN(x.totals, member<rt::SourceTotals>(r, "totals"));
    CALDERMOSS_TRY_ASSIGN(x.inventory, member<rt::SourceEvidence>(r, "inventory"));
    CALDERMOSS_TRY_ASSIGN(x.constraints, member<rt::SourceConstraints>(r, "constraints"));
    CALDERMOSS_TRY_ASSIGN(x.committed_only, left_out<bool>(r, "committedOnly"));
    CALDERMOSS_TRY_ASSIGN(x.folder_copy_byte_limit,
                          left_out<std::uint64_t>(r, "folderCopyByteLimit"));
    CALDERMOSS_TRY_ASSIGN(x.exclusions, left_out<rt::SourceExclusions>(r, "exclusions"));
    CALDERMOSS_TRY_ASSIGN(x.blockers, member<std::vector<SafeError>>(r, "blockers"));
    CALDERMOSS_CHECK(null_only(r, "blocker"));
    return rt::SourceInspection(std::move(x));
  }
  if (status == "boundary_confirmation") {
    rt::BoundaryInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_TRY_ASSIGN(x.boundary, member<rt::ReviewBoundary>(r, "boundary"));
    for (auto name : {"identity", "changes", "totals", "inventory", "blocker"})
      CALDERMOSS_CHECK(null_only(r, name));
    return rt::SourceInspection(std::move(x));
  }
  if (status == "github_version") {
    rt::GithubVersionInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_CHECK(null_only(r, "boundary"));
    CALDERMOSS_TRY_ASSIGN(x.identity, member<rt::SourceIdentity>(r, "identity"));
    for (auto name : {"changes", "totals", "inventory", "blocker"})
      CALDERMOSS_CHECK(null_only(r, name));
    return rt::SourceInspection(std::move(x));
  }
  if (status == "blocked") {
    rt::BlockedInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_TRY_ASSIGN(x.boundary, nullable<rt::ReviewBoundary>(r, "boundary"));
    for (auto name : {"identity", "changes", "totals", "inventory"})
      CALDERMOSS_CHECK(null_only(r, name));
    CALDERMOSS_TRY_ASSIGN(x.blocker, member<SafeError>(r, "blocker"));
    return rt::SourceInspection(std::move(x));
  }
  return std::unexpected(ReadError::invalid(
      r.member_path("status"),
      "unknown variant, expected one of blocked, boundary_confirmation, github_version, ready"));
}

}  // namespace

Read<rt::SourceInspection> JsonRecord<rt::SourceInspection>::read(const Value& v,
                                                                  std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  CALDERMOSS_TRY(status, r.string("status"));
  CALDERMOSS_TRY(inspection, read_variant(r, status));
  CALDERMOSS_CHECK(r.finish());
  return inspection;
}

void JsonRecord<rt::SourceInspection>::write(const rt::SourceInspection& inspection, Value& out) {
  write_common(inspection.status(), inspection.common(), out);
  if (const auto* x = inspection.ready()) {
    put(out, "boundary", x->boundary);
    put(out, "identity", x->identity);
    put(out, "changes", x->changes);
    put(out, "totals", x->totals);
    put(out, "inventory", x->inventory);
    put(out, "constraints", x->constraints);
    if (x->committed_only)
      out["committedOnly"] = *x->committed_only;
    if (x->folder_copy_byte_limit)
      out["folderCopyByteLimit"] = *x->folder_copy_byte_limit;
    if (x->exclusions)
      put(out, "exclusions", *x->exclusions);
    put(out, "blockers", x->blockers);
    out["blocker"] = nullptr;
  } else if (const auto* b = inspection.boundary_confirmation()) {
    put(out, "boundary", b->boundary);
    for (auto name : {"identity", "changes", "totals", "inventory", "blocker"})
      out[name] = nullptr;
  } else if (const auto* g = inspection.github_version()) {
    out["boundary"] = nullptr;
    put(out, "identity", g->identity);
    for (auto name : {"changes", "totals", "inventory", "blocker"})
      out[name] = nullptr;
  } else {
    const auto& stopped = *inspection.blocked();
    put(out, "boundary", stopped.boundary);
    for (auto name : {"identity", "changes", "totals", "inventory"})
      out[name] = nullptr;
    put(out, "blocker", stopped.blocker);
  }
}

Read<rt::SourceReviewReceipt> JsonRecord<rt::SourceReviewReceipt>::read(const Value& v,
                                                                        std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  rt::SourceReviewReceipt x;
  CALDERMOSS_TRY_ASSIGN(x.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(x.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(x.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(x.inspection_ref, r.string("inspectionRef"));
  CALDERMOSS_TRY_ASSIGN(x.review_ref, r.string("reviewRef"));
  CALDERMOSS_TRY_ASSIGN(x.manifest, member<rt::SourceEvidence>(r, "manifest"));
  CALDERMOSS_TRY_ASSIGN(x.pr_base, nullable_string(r, "prBase"));
  CALDERMOSS_TRY_ASSIGN(x.pr_base_sha, nullable_string(r, "prBaseSha"));
  CALDERMOSS_TRY(choice, r.value("contentChoice"));
  CALDERMOSS_TRY_ASSIGN(x.content_choice,
                        read_enum<rt::ContentChoice>(*choice, r.member_path("contentChoice")));
  CALDERMOSS_TRY_ASSIGN(x.selected, member<rt::SourceTotals>(r, "selected"));
  CALDERMOSS_TRY_ASSIGN(x.reviewed_at, r.string("reviewedAt"));
  CALDERMOSS_CHECK(r.finish());
  return x;
}

void JsonRecord<rt::SourceReviewReceipt>::write(const rt::SourceReviewReceipt& x, Value& out) {
  out = Value::object();
  out["importRef"] = x.import_ref;
  out["revision"] = x.revision;
  out["sourceRevision"] = x.source_revision;
  out["inspectionRef"] = x.inspection_ref;
  out["reviewRef"] = x.review_ref;
  put(out, "manifest", x.manifest);
  out["prBase"] = nullable_text(x.pr_base);
  out["prBaseSha"] = nullable_text(x.pr_base_sha);
  out["contentChoice"] = std::string(named_enum::to_string(x.content_choice));
  put(out, "selected", x.selected);
  out["reviewedAt"] = x.reviewed_at;
}

}  // namespace caldermoss::project_imports::types

/*
 * Turns the answers of Git commands run through a CopyGitReader into a CopyGitFacts. The selection
 * is resolved to a commit id first, and the tree, the file list and the history size are then read
 * by that id, so a branch that moves meanwhile cannot mix two commits. Command output is checked
 * before it is used, and text that does not have the expected form ends the run with a fault
 * instead of being skipped. inspect_worktree runs after committed_facts on the same facts, because
 * it compares HEAD with the commit stored there.
 */
#include "imports/source/copy/git/facts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "imports/source/copy/git/blobs/source_copy_git_blobs.hpp"
#include "imports/source/files/links/source_links.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "result/try.hpp"
#include "source_sensitive/source_sensitive.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_git {
namespace {

using Kind = SourceFault::Kind;
using source_fault::SourceLimit;
using source_git_records::object_id;

// Output limits handed to reader.read, chosen by the shape of the answer: one id, one ref name, a
// listing of refs or object types, a listing of tree or index entries, and one decimal number.
constexpr std::uint64_t kObjectIdOutput = 65;
constexpr std::uint64_t kNameOutput = 4096;
constexpr std::uint64_t kListingOutput = 1048576;
constexpr std::uint64_t kTreeOutput = 67108864;
constexpr std::uint64_t kDiskUsageOutput = 64;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The result is a copy of the revealed bytes, so views taken from it stay valid after the buffer
// is gone. Invalid UTF-8 is refused, not repaired.
std::expected<std::string, SourceFault> utf8_text(const secret::SecretBuffer& output) {
  if (!text::is_valid_utf8(output.reveal()))
    return fault(Kind::EvidenceIncomplete);
  return std::string(output.reveal());
}

// Digits only, with no sign or space, and the whole text has to be used. "42" gives 42, while "",
// "-" and "18446744073709551616", one more than the type can hold, give nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Runs a command whose whole answer is one object id. The id is checked here because callers put
// it back into the arguments of later commands.
std::expected<std::string, SourceFault> object_id_of(const CopyGitReader& reader,
                                                     const std::vector<std::string>& args,
                                                     const InspectionControl& control) {
  CALDERMOSS_TRY(out, reader.read(args, kObjectIdOutput, control));
  CALDERMOSS_TRY(text, utf8_text(out));
  const auto id = text::trim(text);
  if (!object_id(id))
    return fault(Kind::EvidenceIncomplete);
  return std::string(id);
}

// Git's answer when HEAD names a branch without a commit in an otherwise empty repository.
std::expected<bool, SourceFault> head_unborn(const CopyGitReader& reader,
                                             const InspectionControl& control) {
  CALDERMOSS_TRY(symbolic, reader.read({"symbolic-ref", "--quiet", "HEAD"}, kNameOutput, control));
  CALDERMOSS_TRY(branch_text, utf8_text(symbolic));
  const auto branch = text::trim_end(branch_text);
  // A HEAD that names something outside refs/heads/ does not count as unborn. Each test from here
  // on can only turn the answer to false; true is left when none of them finds a trace of earlier
  // commits.
  if (branch.size() <= 10 || !branch.starts_with("refs/heads/") ||
      !source_review_input::git_ref(branch)) {
    return false;
  }
  // A "logs" entry in the Git directory is taken as a sign that refs have moved before, so the
  // repository is not a fresh one.
  CALDERMOSS_TRY(logs, reader.boundary().git().metadata("logs"));
  if (logs)
    return false;
  CALDERMOSS_TRY(refs, reader.read({"show-ref", "--head"}, kListingOutput, control));
  if (refs.size() != 0)
    return false;
  // Staging files before the first commit already stores blobs, so objects alone do not rule out
  // an unborn HEAD. An answer of "blob\nblob\n" passes, while "blob\ncommit\n" gives false at its
  // second line.
  CALDERMOSS_TRY(types_out,
                 reader.read({"cat-file", "--batch-all-objects", "--batch-check=%(objecttype)"},
                             kListingOutput, control));
  CALDERMOSS_TRY(types, utf8_text(types_out));
  for (std::size_t start = 0; start < types.size();) {
    auto end = types.find('\n', start);
    if (end == std::string::npos)
      end = types.size();
    const std::string_view type(types.data() + start, end - start);
    start = end + 1;
    if (type != "blob" && type != "tree")
      return false;
  }
  return true;
}

// The text before the path split at runs of white space.
std::vector<std::string_view> fields_of(std::string_view text) {
  // Runs of blanks count as one separator because Git pads the size column: "100644 blob <id>
  // 12" gives four fields, with no empty ones between. The views point into the caller's text and
  // live only as long as it does.
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
      ++at;
    const auto start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t')
      ++at;
    if (at > start)
      fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

}  // namespace

std::expected<std::string, SourceFault> commit(const CopyGitReader& reader, const std::string& ref,
                                               const InspectionControl& control) {
  // The name is checked before it becomes part of an argument, and --end-of-options keeps Git from
  // reading it as an option. "^{commit}" follows an annotated tag to its commit and makes Git fail
  // when the name leads to a tree or blob instead.
  if (!source_review_input::git_ref(ref))
    return fault(Kind::EvidenceIncomplete);
  return object_id_of(reader, {"rev-parse", "--verify", "--end-of-options", ref + "^{commit}"},
                      control);
}

std::expected<std::string, SourceFault> tree_sha(const CopyGitReader& reader,
                                                 const std::string& commit_id,
                                                 const InspectionControl& control) {
  if (!object_id(commit_id))
    return fault(Kind::EvidenceIncomplete);
  return object_id_of(reader, {"rev-parse", "--verify", commit_id + "^{tree}"}, control);
}

std::expected<std::map<std::string, TreeFile>, SourceFault> tree_files(
    const CopyGitReader& reader, const std::string& commit_id, const InspectionControl& control) {
  if (!object_id(commit_id))
    return fault(Kind::EvidenceIncomplete);
  // With -z each record ends in a NUL and paths arrive unquoted, so a path may hold a newline or
  // quote. With -r only the leaves are listed, not the directories, and -l adds the size field
  // checked below.
  CALDERMOSS_TRY(out, reader.read({"ls-tree", "-r", "-l", "-z", commit_id}, kTreeOutput, control));
  // The records, paths and fields below are views into this buffer, so what goes into the map is
  // copied into strings.
  const std::string_view listing = out.reveal();
  if (!text::is_valid_utf8(listing))
    return fault(Kind::EvidenceIncomplete);
  const auto& limits = control.limits();
  std::map<std::string, TreeFile> files;
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < listing.size();) {
    auto end = listing.find('\0', start);
    if (end == std::string_view::npos)
      end = listing.size();
    const auto record = listing.substr(start, end - start);
    start = end + 1;
    if (record.empty())
      continue;
    CALDERMOSS_CHECK(control.check());
    // The first tab ends the metadata, so spaces or further tabs belong to the path.
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos)
      return fault(Kind::EvidenceIncomplete);
    const auto path = record.substr(tab + 1);
    // Depth is the number of slashes: "a/b/c.txt" has depth 2, which passes a max_depth of 2 but
    // not of 1.
    const auto separators = static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/'));
    if (separators > limits.max_depth)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::Depth, limits.max_depth, separators));
    const auto fields = fields_of(record.substr(0, tab));
    if (fields.size() != 4)
      return fault(Kind::EvidenceIncomplete);
    const auto mode = source_git_records::octal_mode(fields[0]);
    if (!mode)
      return fault(Kind::EvidenceIncomplete);
    // A submodule's size is listed as "-": it is refused as what it is, before its size is read.
    if (*mode == source_git_records::kModeGitlink)
      return fault(Kind::SubmoduleUnavailable);
    const auto size = decimal(fields[3]);
    if (!object_id(fields[2]) || !size)
      return fault(Kind::EvidenceIncomplete);
    if ((*mode != source_git_records::kModeFile && *mode != source_git_records::kModeExecutable &&
         *mode != source_git_records::kModeLink) ||
        fields[1] != "blob") {
      return fault(Kind::UnsafePath);
    }
    if (*size > limits.max_file_bytes)
      return std::unexpected(SourceFault::file_too_large(path, limits.max_file_bytes, *size));
    // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass the
    // limit check below.
    total = total > UINT64_MAX - *size ? UINT64_MAX : total + *size;
    if (total > limits.max_total_bytes)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::TotalBytes, limits.max_total_bytes, total));
    // Tested before the insertion, so the map never grows past the limit: with max_entries 3, the
    // fourth record is refused and reported as 4.
    if (files.size() >= limits.max_entries)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::Entries, limits.max_entries, files.size() + 1));
    CALDERMOSS_CHECK(source_manifest::portable_path(path));
    // A path listed twice is refused; emplace alone would silently keep the first entry.
    if (!files.emplace(std::string(path), TreeFile{std::string(fields[2]), *mode, *size}).second)
      return fault(Kind::UnsafePath);
  }
  // The views refer to the map's own keys, so files must not be changed or moved until the check
  // is done.
  std::vector<std::string_view> paths;
  for (const auto& [path, file] : files)
    paths.push_back(path);
  CALDERMOSS_CHECK(source_manifest::assert_unique_paths(paths));
  return files;
}

std::expected<CopyGitFacts, SourceFault> committed_facts(const CopyGitReader& reader,
                                                         const std::optional<std::string>& ref,
                                                         const InspectionControl& control) {
  const std::string selected = ref.value_or("HEAD");
  if (!source_review_input::git_ref(selected))
    return fault(Kind::EvidenceIncomplete);
  CopyGitFacts facts;
  auto resolved = commit(reader, selected, control);
  if (!resolved) {
    // Only a failed HEAD is examined further, and only when the failure is DependencyUnavailable.
    // Other faults, and a named ref that does not resolve, go back unchanged.
    if (resolved.error().kind() != Kind::DependencyUnavailable || selected != "HEAD")
      return std::unexpected(resolved.error());
    CALDERMOSS_TRY(unborn, head_unborn(reader, control));
    return fault(unborn ? Kind::GitHeadUnborn : Kind::DependencyUnavailable);
  }
  facts.commit = std::move(*resolved);

  // "main" becomes "refs/heads/main". A detached HEAD answers "HEAD" and a plain commit id answers
  // nothing; in both cases the commit id stands in for the name.
  CALDERMOSS_TRY(
      name_out, reader.read({"rev-parse", "--symbolic-full-name", selected}, kNameOutput, control));
  CALDERMOSS_TRY(name_text, utf8_text(name_out));
  const auto name = text::trim(name_text);
  facts.selected_ref = name.empty() || name == "HEAD" ? facts.commit : std::string(name);

  CALDERMOSS_TRY_ASSIGN(facts.tree, tree_sha(reader, facts.commit, control));
  CALDERMOSS_TRY_ASSIGN(facts.files, tree_files(reader, facts.commit, control));
  // The sensitive paths have to be complete before the blobs are inspected, since that call
  // receives them.
  for (const auto& [path, file] : facts.files) {
    if (source_sensitive::classify(path) == source_sensitive::SensitivityClass::sensitive)
      facts.sensitive_paths.insert(path);
  }
  CALDERMOSS_TRY_ASSIGN(facts.links, source_copy_git_blobs::inspect(
                                         reader, facts.files, facts.sensitive_paths, control));
  // Links are validated against the paths left after the sensitive ones are taken out, not against
  // the whole tree.
  std::set<std::string> shown;
  for (const auto& [path, file] : facts.files) {
    if (!facts.sensitive_paths.contains(path))
      shown.insert(path);
  }
  CALDERMOSS_CHECK(source_links::validate(shown, facts.links, control));

  // Git is asked for 201 refs, one more than kMaxRefOptions, so that a longer list can be told
  // from one of exactly 200. The two numbers have to change together. The starred fields describe
  // the object an annotated tag points to.
  CALDERMOSS_TRY(refs_out,
                 reader.read({"for-each-ref", "--count=201",
                              "--format=%(refname) %(objectname) %(objecttype) %(*objectname) "
                              "%(*objecttype)",
                              "refs/heads", "refs/tags"},
                             kListingOutput, control));
  CALDERMOSS_TRY(refs, source_git_records::refs(refs_out.reveal()));
  facts.refs_truncated = refs.size() > kMaxRefOptions;
  std::size_t considered = 0;
  // The count is of refs looked at, not of options added: if 3 of the first 200 refs do not lead
  // to a commit, 197 options are offered, and later refs do not fill the gap.
  for (const auto& [ref_name, target] : refs) {
    if (considered++ == kMaxRefOptions)
      break;
    if (!target.points_to_commit)
      continue;
    facts.ref_options.push_back(SourceRefOption{ref_name.starts_with("refs/heads/")
                                                    ? SourceRefOption::Kind::branch
                                                    : SourceRefOption::Kind::tag,
                                                ref_name, target.object_id});
  }

  // This is the space taken on disk by all objects reachable from the commit, earlier versions
  // included, so it is independent of the file sizes added up in tree_files.
  CALDERMOSS_TRY(usage_out,
                 reader.read({"rev-list", "--disk-usage", "--objects", facts.commit, "--"},
                             kDiskUsageOutput, control));
  CALDERMOSS_TRY(usage_text, utf8_text(usage_out));
  const auto usage = decimal(text::trim(usage_text));
  if (!usage)
    return fault(Kind::EvidenceIncomplete);
  if (*usage > control.limits().max_history_bytes)
    return std::unexpected(SourceFault::bound_exceeded(SourceLimit::HistoryBytes,
                                                       control.limits().max_history_bytes, *usage));
  facts.history_bytes = *usage;
  return facts;
}

std::expected<void, SourceFault> inspect_worktree(const CopyGitReader& reader,
                                                  const std::optional<std::string>& ref,
                                                  CopyGitFacts& facts,
                                                  const InspectionControl& control) {
  // Another ref still qualifies when it resolves to the commit HEAD has now. Otherwise the index
  // belongs to a different version, and the call succeeds with worktree_inspected left false.
  if (ref && *ref != "HEAD") {
    CALDERMOSS_TRY(head, commit(reader, "HEAD", control));
    if (head != facts.commit)
      return {};
  }
  CALDERMOSS_TRY(listing, reader.read({"ls-files", "--stage", "-z"}, kTreeOutput, control));
  CALDERMOSS_TRY(index, source_git_records::index(listing.reveal()));
  CALDERMOSS_TRY(ignored, reader.ignored_paths(control));
  // The sets are built aside and moved into the facts only after the last step that can return a
  // fault, so a failure leaves the facts as they were.
  std::set<std::string> tracked;
  std::set<std::string> gitlinks;
  for (const auto& [path, entry] : index) {
    tracked.insert(path);
    if (entry.mode == source_git_records::kModeGitlink)
      gitlinks.insert(path);
  }
  // Tracked means in the index or in the commit. A file dropped with "git rm --cached" is still
  // tracked through the commit, and a newly staged one through the index.
  for (const auto& [path, file] : facts.files)
    tracked.insert(path);
  facts.tracked_paths = std::move(tracked);
  facts.gitlink_paths = std::move(gitlinks);
  facts.ignored_paths = std::move(ignored);
  facts.index = std::move(index);
  facts.worktree_inspected = true;
  return {};
}

}  // namespace caldermoss::imports::source_copy_git

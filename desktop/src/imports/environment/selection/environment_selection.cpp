/*
 * Reads environment files under identity checks, parses them and builds a Selection whose
 * inspection describes keys, states and errors without their values. select_files drives this: it
 * authorizes and deduplicates the paths, reads each file through read_anchored, either directly or
 * by way of read, and parses the content. Key states are settled only after the last file is
 * parsed, because a conflict can involve several files. verify reads a file again to compare it
 * with an earlier FileProof, and the JSON functions carry such proofs to text and back. File
 * contents are cleared as soon as they have been parsed or are no longer needed.
 */
#include "imports/environment/selection/environment_selection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "file_access/path.hpp"
#include "imports/discovery/text/discovery_text.hpp"
#include "imports/types/operation.hpp"
#include "secret_vault/environment_name.hpp"
#include "source_fault/inspection.hpp"
#include "text/ascii.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::environment_selection {
namespace {

namespace et = environment_types;
using environment_sources::kUnconfirmed;

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kUnconfirmed));
}

// Code points 0-31 and 127-159.
bool has_control(std::string_view text) {
  // Works on UTF-8 bytes: code points 128-159 are encoded as 0xc2 followed by 0x80-0x9f, so 0xc2
  // 0x85 is a control while 0xc2 0xa0 is not.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f)
        return true;
    }
  }
  return false;
}

// Decides which key names may appear in the inspection; select_files drops entries whose name
// fails here and leaves such names out of reported issues.
bool shown_name(std::string_view key) {
  return secret_vault::is_environment_name(key) && discovery_text::content(key, 1024, true) &&
         !has_control(key);
}

// Leading or trailing white space, ASCII or the Unicode spaces a file may carry.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The result is the byte length of the space that starts at i, or 0 when none does, so trim can
  // remove exactly that many bytes.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d))
    return 1;
  const std::string_view rest = s.substr(i);
  for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (rest.starts_with(space))
      return space.size();
  }
  // Covers U+2000 to U+200A, which share the first two bytes and differ only in the third, 0x80 to
  // 0x8a.
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && (n = space_at(s, 0)) != 0)
    s.remove_prefix(n);
  // Trailing: walk back to the start of each UTF-8 sequence.
  while (!s.empty()) {
    // For "a" followed by U+3000, the walk goes back over two continuation bytes to 0xe3, and the
    // three bytes found there are removed together.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    // The space must fill the whole tail; if stray continuation bytes follow it, the lengths
    // differ and trimming stops.
    if (space_at(s, start) != s.size() - start)
      break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Clearing a string only resets its length, so the bytes are overwritten first, while size() still
// covers them.
void zero(std::string& s) {
  if (!s.empty())
    OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Converts by number, so both enumerations must keep their codes in the same order; the assertion
// below compares the position of limit_exceeded.
et::ParseCode code_of(project_secrets::import_parser::ParseCode code) {
  return static_cast<et::ParseCode>(static_cast<std::uint8_t>(code));
}
static_assert(static_cast<int>(et::ParseCode::limit_exceeded) ==
              static_cast<int>(project_secrets::import_parser::ParseCode::limit_exceeded));

// Asks the open handle rather than the path, so the answer describes the file that will be read. A
// link count other than 1 means that the file has another name or has lost its only one.
bool one_link_regular(int fd, struct stat& st) {
  return ::fstat(fd, &st) == 0 && st.st_nlink == 1 && S_ISREG(st.st_mode);
}

}  // namespace

// read_proof accepts exactly these member names and this count, so the two functions must change
// together.
json::Value to_value(const FileProof& proof) {
  json::Value out = json::Value::object();
  out["file_ref"] = proof.file_ref;
  out["path"] = proof.path;
  file_access::to_json(out["parent"], proof.parent);
  file_access::to_json(out["identity"], proof.identity);
  out["digest"] = proof.digest;
  return out;
}

std::expected<FileProof, json::ReadError> read_proof(const json::Value& value) {
  auto fail = [](std::string what) {
    return std::unexpected(json::ReadError::invalid("", std::move(what)));
  };
  // Five members in total, together with the checks below that all five names are present, rule
  // out any extra member.
  if (!value.is_object() || value.size() != 5)
    return fail("a file proof is an object of five members");
  FileProof proof;
  for (const char* name : {"file_ref", "path", "digest"}) {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string())
      return fail(std::string(name) + " must be a string");
  }
  proof.file_ref = value["file_ref"].get<std::string>();
  proof.path = value["path"].get<std::string>();
  proof.digest = value["digest"].get<std::string>();
  // Presence is checked before the lookups below, because indexing a const JSON object with a
  // missing name is not allowed.
  if (!value.contains("parent") || !value.contains("identity"))
    return fail("parent and identity are required");
  auto parent = file_access::file_identity_from_json(value["parent"], "parent");
  if (!parent)
    return std::unexpected(parent.error());
  auto identity = file_access::file_identity_from_json(value["identity"], "identity");
  if (!identity)
    return std::unexpected(identity.error());
  proof.parent = *parent;
  proof.identity = *identity;
  // A SHA-256 digest is 32 bytes, hence 64 digits; upper-case digits are rejected because proofs
  // are compared as plain text.
  if (proof.digest.size() != 64 || !digest::is_lower_hex(proof.digest))
    return fail("digest must be 64 lower-case hexadecimal digits");
  return proof;
}

std::expected<std::string, json::WriteError> write_proofs(const std::vector<FileProof>& proofs) {
  json::Value list = json::Value::array();
  for (const auto& proof : proofs)
    list.push_back(to_value(proof));
  return json::write(list);
}

std::expected<std::vector<FileProof>, json::ReadError> read_proofs(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return std::unexpected(parsed.error());
  if (!parsed->is_array())
    return std::unexpected(json::ReadError::invalid("", "file proofs are an array"));
  std::vector<FileProof> proofs;
  // One bad item fails the whole list, so a caller never gets a partial set of proofs.
  for (const auto& item : *parsed) {
    auto proof = read_proof(item);
    if (!proof)
      return std::unexpected(proof.error());
    proofs.push_back(std::move(*proof));
  }
  return proofs;
}

std::expected<ReadFile, std::string> read_anchored(const std::filesystem::path& path,
                                                   const SourceDirectory& directory,
                                                   const SourceSelectionPolicy& policy) {
  // Only the last component is opened below, relative to the directory handle, so the rest of the
  // path must name that same directory.
  if (!file_access::same_components(path.parent_path(), directory.path()))
    return refused();
  const std::string name = path.filename().string();
  if (!file_access::component(name))
    return refused();
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
  // waiting on a FIFO, which the regular-file check then rejects.
  unique_fd::UniqueFd file(::openat(directory.fd(), name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file)
    return refused();
  struct stat before {};
  // The size is checked before the buffer is filled, so a file already over the limit is refused
  // without being read.
  if (!one_link_regular(file.get(), before) ||
      static_cast<std::uint64_t>(before.st_size) > kMaxFileBytes)
    return refused();
  const FileIdentity identity = FileIdentity::from_stat(before);
  // The name must still lead to the file just opened; a lookup error, a missing entry and a
  // different identity are all refusals.
  auto entry = directory.metadata(name);
  if (!entry || !*entry || **entry != identity)
    return refused();
  // The policy must resolve the path to itself, so callers pass the canonical form, as read and
  // select_files do.
  auto canonical = policy.authorize_file(path);
  if (!canonical || !file_access::same_components(*canonical, path))
    return refused();
  if (!directory.revalidate())
    return refused();

  // One byte more than allowed, so a file that grew while it was read is seen to have.
  secret::SecretBuffer content(kMaxFileBytes + 1);
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop runs until end of file or a full
  // buffer, and an interrupted call is repeated.
  while (filled < content.size()) {
    const ssize_t got =
        ::read(file.get(), content.bytes().data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return refused();
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  struct stat after {};
  // The count must equal the size seen before reading: if that was 100 bytes, reading 99 or 101 is
  // refused.
  if (!one_link_regular(file.get(), after) || filled != static_cast<std::size_t>(before.st_size))
    return refused();
  // Both the open handle and the directory entry are compared with the first identity, so a name
  // that was pointed at another file during the read is noticed.
  auto again = FileIdentity::of(file.get());
  auto entry_again = directory.metadata(name);
  if (!again || *again != identity || !entry_again || !*entry_again || **entry_again != identity ||
      !directory.revalidate())
    return refused();
  auto ref = source_fault::new_ref();
  auto sum = digest::sha256_hex(content.reveal());
  if (!ref || !sum)
    return refused();
  ReadFile out;
  out.proof =
      FileProof{std::move(*ref), path.string(), directory.identity(), identity, std::move(*sum)};
  // The digest above has to be taken first, because this move gives the buffer away.
  out.content = secret::SecretString(std::move(content));
  return out;
}

// Opens the parent directory itself, for callers that hold no handle, and passes on the canonical
// path that read_anchored insists on.
std::expected<ReadFile, std::string> read(const std::filesystem::path& path,
                                          const SourceSelectionPolicy& policy) {
  auto canonical = policy.authorize_file(path);
  if (!canonical)
    return refused();
  auto parent =
      SourceDirectory::open_matching(canonical->parent_path(), file_access::identities_equal);
  if (!parent)
    return refused();
  return read_anchored(*canonical, *parent, policy);
}

std::expected<void, std::string> verify(const FileProof& proof,
                                        const SourceSelectionPolicy& policy) {
  auto again = read(proof.path, policy);
  if (!again)
    return std::unexpected(std::move(again.error()));
  // The comparison needs only the proof, so the content is dropped at once. file_ref is left out
  // of the comparison because it labels a reading and not the file's state.
  again->content.clear();
  if (again->proof.parent != proof.parent || again->proof.identity != proof.identity ||
      again->proof.digest != proof.digest)
    return refused();
  return {};
}

bool placeholder(std::string_view value) {
  const std::string_view trimmed = trim(value);
  // Blank text is no placeholder; select_files reports it as missing before it asks here.
  if (trimmed.empty())
    return false;
  std::string lower = text::ascii_lower(trimmed);
  bool answer = false;
  for (std::string_view word : {"todo", "null", "example", "changeme", "change_me", "undefined",
                                "replace_me", "your_token", "placeholder", "your_api_key"}) {
    answer = answer || lower == word;
  }
  // The words above must match the whole value, so "example" counts and "example.com" does not.
  // These forms look at the ends only: "<your key>", "${OTHER}" and "[REDACTED]" count, whatever
  // stands inside.
  answer = answer || (lower.size() >= 2 && lower.front() == '<' && lower.back() == '>') ||
           (lower.size() > 1 && lower.starts_with("${")) ||
           (lower.size() >= 9 && lower.starts_with("[redacted"));
  // The lower-case copy may hold a real secret, so it is wiped before the function returns.
  zero(lower);
  return answer;
}

std::string selection_digest(const EnvironmentInspection& inspection) {
  std::string text =
      "[" + et::files_text(inspection.files) + ",\"" + inspection.snapshot_proof_ref + "\"]";
  // A failed hash gives an empty string, which select_files turns into an error.
  return digest::sha256_hex(text).value_or(std::string());
}

std::expected<Selection, EnvironmentFileError> select_files(
    const EnvironmentAuthority& authority, const std::vector<Candidate>& candidates,
    const SourceSelectionPolicy& policy, const std::optional<std::filesystem::path>& root,
    std::map<std::string, std::string> preferred_labels) {
  const EnvironmentFileError unreadable =
      root ? EnvironmentFileError::originals_unchecked : EnvironmentFileError::unconfirmed;
  // The limit applies to the paths as given, and a smaller one applies after repeats are removed:
  // 20 paths with 5 repeats leave 15 and pass, while 17 distinct ones fail.
  if (candidates.size() > kMaxPaths)
    return std::unexpected(EnvironmentFileError::too_many_selected);

  std::vector<Candidate> kept;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    auto canonical = policy.authorize_file(candidate.path);
    if (!canonical)
      return std::unexpected(unreadable);
    // A candidate with a directory handle must already be in canonical form, since the handle
    // stands for the directory as the caller named it.
    if (candidate.directory != nullptr && !file_access::same_components(*canonical, candidate.path))
      return std::unexpected(EnvironmentFileError::originals_unchecked);
    // Different spellings of one path are kept once, at their first position; that order later
    // becomes the precedence.
    if (seen.insert(canonical->string()).second)
      kept.push_back({*canonical, candidate.directory});
  }
  if (kept.size() > kMaxFiles)
    return std::unexpected(EnvironmentFileError::too_many_selected);

  SelectionLabels labels(std::move(preferred_labels));
  // Both references are prepared before any file is read, so a failure here happens while no
  // values are in memory.
  auto selection_ref = types::prepare_operation();
  auto snapshot_ref = types::prepare_operation();
  if (!selection_ref || !snapshot_ref)
    return std::unexpected(EnvironmentFileError::unconfirmed);

  Selection selection;
  selection.authority = authority;
  EnvironmentInspection& inspection = selection.inspection;
  inspection.import_ref = authority.import_ref;
  inspection.revision = authority.import_revision;
  inspection.source_revision = authority.source_revision;
  inspection.proposal = authority.proposal;
  inspection.selection_ref = std::move(*selection_ref);
  inspection.snapshot_proof_ref = std::move(*snapshot_ref);

  std::set<std::pair<std::uint64_t, std::uint64_t>> files_read;
  std::set<std::string, std::less<>> names;
  std::size_t total = 0;
  for (const auto& candidate : kept) {
    auto file = candidate.directory != nullptr
                    ? read_anchored(candidate.path, *candidate.directory, policy)
                    : read(candidate.path, policy);
    if (!file)
      return std::unexpected(unreadable);
    // Catches one file reached by paths that differ as text. The repeat is skipped before it adds
    // to the total or takes a precedence.
    if (!files_read.insert({file->proof.identity.device, file->proof.identity.inode}).second) {
      file->content.clear();
      continue;
    }
    total += file->content.size();
    // Two files of 4 MiB reach exactly 8 MiB and pass; one more byte in a third file fails the
    // whole selection.
    if (total > kMaxTotalBytes) {
      file->content.clear();
      return std::unexpected(EnvironmentFileError::unconfirmed);
    }
    auto parsed = project_secrets::import_parser::parse(file->content.reveal());
    file->content.clear();

    // Taken before the push, so the first file has precedence 0 and its label gets position 1.
    const std::size_t precedence = inspection.files.size();
    const std::string& file_ref = file->proof.file_ref;
    inspection.files.push_back(
        {file_ref, labels.label(candidate.path, root, precedence + 1), precedence});
    for (const auto& issue : parsed.issues) {
      // A name that may not be shown is left out, but the issue keeps its line and code.
      std::optional<std::string> key;
      if (issue.key && shown_name(*issue.key))
        key = issue.key;
      inspection.errors.push_back({file_ref, std::move(key), issue.line, code_of(issue.code)});
    }
    SelectedFile selected{std::move(file->proof), {}};
    for (auto& entry : parsed.entries) {
      if (!shown_name(entry.key)) {
        // The value is wiped and the entry skipped, so it reaches neither the name count nor the
        // selected files.
        entry.value.clear();
        inspection.errors.push_back(
            {file_ref, std::nullopt, entry.line, et::ParseCode::invalid_key});
        continue;
      }
      names.insert(entry.key);
      selected.entries.push_back(std::move(entry));
    }
    // Names are counted once across files, so a key found in three files uses one of the 500
    // places. Exactly 500 names or issues still pass.
    if (names.size() > kMaxKeys || inspection.errors.size() > kMaxIssues)
      return std::unexpected(EnvironmentFileError::unconfirmed);
    selection.files.push_back(std::move(selected));
  }

  // Duplicate and reserved issues do not disqualify a file; an issue with another code keeps the
  // values of the file it names out of the conflict check.
  std::set<std::string, std::less<>> troubled;
  for (const auto& issue : inspection.errors) {
    if (issue.code != et::ParseCode::duplicate && issue.code != et::ParseCode::reserved)
      troubled.insert(issue.file_ref);
  }
  // The first found value of each name in a sound file; another value elsewhere is a conflict.
  std::map<std::string, std::string_view, std::less<>> first;
  std::set<std::string, std::less<>> conflicting;
  for (const auto& file : selection.files) {
    const bool sound = !troubled.contains(file.proof.file_ref);
    for (const auto& entry : file.entries) {
      et::EnvironmentKey key;
      key.key = entry.key;
      key.file_ref = file.proof.file_ref;
      key.line = entry.line;
      // Decided by the start of the name alone, with case: VITE_URL is public, MY_VITE_URL is a
      // credential.
      const bool is_public = entry.key.starts_with("NEXT_PUBLIC_") ||
                             entry.key.starts_with("VITE_") || entry.key.starts_with("PUBLIC_");
      key.classification =
          is_public ? et::Classification::public_value : et::Classification::credential;
      key.comparison = et::Comparison::unavailable;
      const std::string_view value = entry.value.reveal();
      // Blank values must be tested first, because placeholder answers false for them and they
      // would otherwise count as found.
      if (trim(value).empty())
        key.state = et::RequirementState::missing;
      else if (placeholder(value))
        key.state = et::RequirementState::placeholder;
      else
        key.state = et::RequirementState::found;
      if (key.state == et::RequirementState::found && sound) {
        // The map holds views into values owned by selection.files, so that list must not change
        // while the map is in use. With A=1, A=1 and A=2 in three sound files, the third differs
        // from the first and marks A as conflicting.
        auto [it, inserted] = first.try_emplace(entry.key, value);
        if (!inserted && it->second != value)
          conflicting.insert(entry.key);
      }
      inspection.keys.push_back(std::move(key));
    }
  }
  // A second pass is needed because a conflict may appear after earlier keys were stored. In the
  // example above all three entries for A change to conflict, while missing, placeholder and
  // troubled-file entries keep their state.
  for (auto& key : inspection.keys) {
    if (key.state == et::RequirementState::found && conflicting.contains(key.key) &&
        !troubled.contains(key.file_ref))
      key.state = et::RequirementState::conflict;
  }
  // Computed once the file list is complete, since the digest covers that list and the snapshot
  // reference.
  inspection.selection_digest = selection_digest(inspection);
  if (inspection.selection_digest.empty())
    return std::unexpected(EnvironmentFileError::unconfirmed);
  return selection;
}

std::expected<Selection, EnvironmentFileError> select_preserving_labels(
    const EnvironmentAuthority& authority, const std::vector<std::filesystem::path>& paths,
    const SourceSelectionPolicy& policy,
    const std::vector<std::pair<std::string, std::string>>& labels) {
  // Without a directory handle each path goes through read, and without a root a file that cannot
  // be read is reported as unconfirmed.
  std::vector<Candidate> candidates;
  for (const auto& path : paths)
    candidates.push_back({path, nullptr});
  std::map<std::string, std::string> preferred(labels.begin(), labels.end());
  return select_files(authority, candidates, policy, std::nullopt, std::move(preferred));
}

}  // namespace caldermoss::imports::environment_selection

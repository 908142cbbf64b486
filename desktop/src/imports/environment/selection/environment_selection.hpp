#pragma once

// Reading the environment files the user reviews. Every file is read through an open handle of
// the directory that holds it, its identity checked before, during and after the read, so a file
// swapped, linked or changed meanwhile is refused rather than read. A FileProof pins what was
// read (the directory, the file, the digest of its bytes) so that the same file can be proven
// unchanged when its values are committed or shown.
//
// Values stay in the Selection; only the inspection, which names keys and files, leaves it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "imports/environment/types/environment_types.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "vault/project_secrets/import_parser/import_parser.hpp"

namespace caldermoss::imports::environment_selection {

using environment_private::EnvironmentAuthority;
using environment_sources::EnvironmentFileError;
using environment_types::EnvironmentInspection;
using file_access::FileIdentity;
using file_access::SourceDirectory;
using project_secrets::import_parser::ExactEntry;
using source_selection_policy::SourceSelectionPolicy;

inline constexpr std::size_t kMaxPaths = 32;
inline constexpr std::size_t kMaxFiles = 16;
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxTotalBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxKeys = 500;
inline constexpr std::size_t kMaxIssues = 500;
inline constexpr std::size_t kMaxLabelBytes = 160;

struct FileProof {
  std::string file_ref;
  std::string path;
  FileIdentity parent;
  FileIdentity identity;
  std::string digest;
  friend bool operator==(const FileProof&, const FileProof&) = default;
};

// {"file_ref","path","parent","identity","digest"}, all required, nothing else.
json::Value to_value(const FileProof& proof);
std::expected<FileProof, json::ReadError> read_proof(const json::Value& value);
// A list of proofs is an array of them.
std::expected<std::string, json::WriteError> write_proofs(const std::vector<FileProof>& proofs);
std::expected<std::vector<FileProof>, json::ReadError> read_proofs(std::string_view text);

struct ReadFile {
  secret::SecretString content;
  FileProof proof;
};

// Every failure is environment_sources::kUnconfirmed, naming neither the file nor the cause.
std::expected<ReadFile, std::string> read_anchored(const std::filesystem::path& path,
                                                   const SourceDirectory& directory,
                                                   const SourceSelectionPolicy& policy);
std::expected<ReadFile, std::string> read(const std::filesystem::path& path,
                                          const SourceSelectionPolicy& policy);
// The file the proof names, read again: same directory, same file, same bytes.
std::expected<void, std::string> verify(const FileProof& proof,
                                        const SourceSelectionPolicy& policy);

// A value that only stands in for a real one ("changeme", "<your key>", "${OTHER}", ...).
bool placeholder(std::string_view value);

struct SelectedFile {
  FileProof proof;
  std::vector<ExactEntry> entries;
};

struct Selection {
  EnvironmentAuthority authority;
  EnvironmentInspection inspection;
  std::vector<SelectedFile> files;
};

// Labels issued in one selection: ones the user already saw are kept, the rest made unique.
class SelectionLabels {
 public:
  explicit SelectionLabels(std::map<std::string, std::string> preferred);
  std::string label(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& root, std::size_t position);

 private:
  std::map<std::string, std::string> preferred_;
  std::set<std::string, std::less<>> reserved_;
  std::set<std::string, std::less<>> used_;
};

struct Candidate {
  std::filesystem::path path;
  const SourceDirectory* directory = nullptr;  // the handle it must be read through, if any
};

// With a root (the project's own files) a file that cannot be authorized or read is
// originals_unchecked; without one (files the user chose) it is unconfirmed.
std::expected<Selection, EnvironmentFileError> select_files(
    const EnvironmentAuthority& authority, const std::vector<Candidate>& candidates,
    const SourceSelectionPolicy& policy, const std::optional<std::filesystem::path>& root,
    std::map<std::string, std::string> preferred_labels);

// Chosen absolute paths, keeping the labels already shown for them.
std::expected<Selection, EnvironmentFileError> select_preserving_labels(
    const EnvironmentAuthority& authority, const std::vector<std::filesystem::path>& paths,
    const SourceSelectionPolicy& policy,
    const std::vector<std::pair<std::string, std::string>>& labels);

// SHA-256 of [<files>,"<snapshotProofRef>"], the files in their compact form.
std::string selection_digest(const EnvironmentInspection& inspection);

}  // namespace caldermoss::imports::environment_selection

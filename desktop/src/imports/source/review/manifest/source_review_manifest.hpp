#pragma once

// The approval of a reviewed source: the live source is checked again against what the user saw,
// the approved files are listed with their size, mode and content identity, and the list is
// pinned by a digest in the receipt. The copy runs the same source checks again right before it
// copies.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "imports/source/copy/review/source_copy_review.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/review/types/source_review_types.hpp"

namespace caldermoss::imports::source_review_manifest {

using file_access::SourceDirectory;
using source_copy_review::CopyReview;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_review_input::ApproveInput;
using source_review_types::SourceReviewReceipt;

// A file of the reviewed commit.
struct Committed {
  std::string object;
  std::uint32_t mode = 0;
  friend bool operator==(const Committed&, const Committed&) = default;
};

// A selected working file, named by its entry and the content digest the inventory recorded.
struct Working {
  std::string entry_ref;
  std::string digest;
  std::uint32_t mode = 0;
  friend bool operator==(const Working&, const Working&) = default;
};

struct ManifestFile {
  std::variant<Committed, Working> origin;
  std::uint64_t size = 0;
  bool executable = false;
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct ReviewedManifest {
  SourceReviewReceipt receipt;
  std::map<std::string, ManifestFile> files;  // byte order of the path
};

// Checks the live source against the review and, on success, replaces the review's approval.
std::expected<SourceReviewReceipt, SourceFault> approve_copy(CopyReview& review,
                                                             const ApproveInput& input,
                                                             const InspectionControl& control);

// The source is still the reviewed one: for a local repository the same Git directory, the same
// vetted metadata and the same commit (and, with selected entries, HEAD still at it).
std::expected<void, SourceFault> verify_source(CopyReview& review, bool selected_entries,
                                               const InspectionControl& control);

// The review's root opened again and proved to be the very directory reviewed.
std::expected<SourceDirectory, SourceFault> held_root(const CopyReview& review);

}  // namespace caldermoss::imports::source_review_manifest

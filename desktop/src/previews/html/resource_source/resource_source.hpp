#pragma once

// Project HTML files fetched from the agent service and proven to be the revision attached for
// review: the reply must name the asked project and file, declare the asked digest and a
// length, and deliver exactly that many bytes with that digest. Also the design-reference
// description of such a file. Every failure is one fixed text; the agent service's own message
// is never shown.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::html_previews::resource_source {

inline constexpr std::string_view kInvalidFileText = "Choose a valid project HTML file.";
inline constexpr std::string_view kInvalidReferenceText =
    "Choose a valid project design reference.";
inline constexpr std::string_view kUnavailableText =
    "Local services are unavailable. Try opening the preview again.";
inline constexpr std::string_view kGoneText =
    "This HTML file is no longer available in this project. Ask for new evidence.";
inline constexpr std::string_view kChangedText =
    "This HTML file changed after it was attached for review. Ask for a new revision to review.";
inline constexpr std::string_view kNotHtmlText = "This file is not an HTML document.";
inline constexpr std::string_view kTooLargeText =
    "This document is too large to open as text. Open the original file in another app.";
inline constexpr std::string_view kNoMemoryText =
    "There is not enough memory to preview this file.";
inline constexpr std::string_view kNotUtf8Text = "This HTML file must use UTF-8 encoding.";
inline constexpr std::string_view kReferenceDetailsText =
    "Design reference details are invalid. Ask for a new revision.";

// The most a document may declare. The buffer is reserved at the declared length before any
// byte arrives, so a larger declaration is refused first.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{16} << 20;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_": safe in a path as it stands.
bool valid_resource_identifier(std::string_view text);
// 64 lower-case hex digits.
bool valid_digest(std::string_view text);

// One piece of a reply body as it is read.
struct Chunk {
  enum class Kind { data, end, failed };
  Kind kind = Kind::end;
  std::string_view bytes;  // for data

  static Chunk data(std::string_view bytes) { return Chunk{Kind::data, bytes}; }
  static Chunk end() { return Chunk{Kind::end, {}}; }
  static Chunk failed() { return Chunk{Kind::failed, {}}; }
};

// A successful reply whose headers have arrived and whose body is read piece by piece.
struct StreamedReply {
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<Chunk()> next;

  // The first value of that header, its name compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The document's bytes once the headers match the arguments and the body matches its declared
// length and digest.
std::expected<std::string, std::string> verified_bytes(StreamedReply& reply,
                                                       std::string_view project_id,
                                                       std::string_view resource_id,
                                                       std::string_view sha256);

// GET /resources/files/<resource>/html-snapshot?projectId=<project>&expectedSha256=<digest>,
// verified. The arguments have passed their rules already.
std::expected<std::string, std::string> resource_html(const sidecar::SidecarSupervisor& supervisor,
                                                      std::string_view project_id,
                                                      std::string_view resource_id,
                                                      std::string_view sha256);

// ---- design references ----

struct ReferenceScreen {
  std::string id;
  std::string label;
  std::optional<std::string> description;
};

struct ReferenceScenario {
  std::string id;
  std::string label;
  std::optional<std::string> screen_id;
  std::optional<std::string> description;
};

struct ReferenceViewport {
  std::string id;
  std::string label;
  std::uint32_t width = 0;
  std::optional<std::uint32_t> height;
};

struct ReferenceApproval {
  std::string state;
  std::optional<std::string> decided_at;
};

struct LatestRevision {
  std::string resource_id;
  std::string revision_label;
  std::uint32_t revision_number = 0;
};

struct DesignReferenceView {
  std::string resource_id;
  std::string project_id;
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::string reference_key;
  std::string title;
  std::string revision_label;
  std::uint32_t revision_number = 0;
  std::optional<std::string> summary;
  std::optional<std::string> origin_task_id;
  std::optional<std::string> origin_thread_id;
  std::string registered_at;
  std::vector<ReferenceScreen> screens;
  std::vector<ReferenceScenario> scenarios;
  std::vector<ReferenceViewport> viewports;
  std::vector<std::string> simulated_behavior;
  std::vector<std::string> fixed_decisions;
  std::vector<std::string> flexible_decisions;
  std::vector<std::string> required_states;
  std::optional<std::string> target_stack;
  std::string availability;
  ReferenceApproval approval;
  LatestRevision latest_revision;
};

// One whole reply body: unknown members skipped, a member given twice or anything after the
// object refused.
std::expected<DesignReferenceView, json::ReadError> read_design_reference(std::string_view body);
json::Value to_json(const DesignReferenceView& view);

// GET /resources/files/<resource>/design-reference: the view of this project's file, or nothing
// when the file is no design reference. The arguments have passed their rule already.
std::expected<std::optional<DesignReferenceView>, std::string> design_reference(
    const sidecar::SidecarSupervisor& supervisor, std::string_view project_id,
    std::string_view resource_id);

}  // namespace caldermoss::html_previews::resource_source

#pragma once

// The analysis the agent service proposes for an imported project: summary, suggested project,
// guidance, notes, environment findings, preview drafts and diagnostics. The desktop checks it
// and hands it to the page as it came.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/discovery/analysis_types/findings.hpp"
#include "imports/discovery/evidence_types/discovery_evidence_types.hpp"
#include "imports/discovery/support_types/discovery_support_types.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::discovery_analysis_types {

using discovery_evidence_types::SourceEvidence;
using discovery_support_types::DockerCheck;
using discovery_support_types::PreviewDraft;
using findings::EnvironmentFinding;
using findings::FindingDiagnostic;

enum class AnalysisActor : std::uint8_t { agent };
inline constexpr auto kAnalysisActorNames = named_enum::name_table<AnalysisActor::agent>({"agent"});
constexpr const auto& enum_names(AnalysisActor) {
  return kAnalysisActorNames;
}

struct SuggestedProject {
  std::optional<std::string> name;
  std::string description;
  friend bool operator==(const SuggestedProject&, const SuggestedProject&) = default;
};

struct DiscoveryGuidance {
  std::string key;
  std::string text;
  friend bool operator==(const DiscoveryGuidance&, const DiscoveryGuidance&) = default;
};

struct AnalysisProvenance {
  AnalysisActor actor = AnalysisActor::agent;
  std::string attempt_ref;
  friend bool operator==(const AnalysisProvenance&, const AnalysisProvenance&) = default;
};

struct AcceptedAnalysis {
  std::uint64_t source_revision = 0;
  std::string baseline_sha;
  std::string summary;
  std::optional<SuggestedProject> suggested_project;
  std::vector<DiscoveryGuidance> guidance;
  std::vector<std::string> notes;
  std::vector<EnvironmentFinding> environment_requirements;
  std::vector<PreviewDraft> preview_drafts;
  // The evidence of the draft at the same position.
  std::vector<SourceEvidence> preview_proposal_refs;
  std::uint64_t revision = 0;
  AnalysisProvenance provenance;
  std::optional<std::vector<FindingDiagnostic>> diagnostics;

  bool valid(DockerCheck docker_check = nullptr) const;
  friend bool operator==(const AcceptedAnalysis&, const AcceptedAnalysis&) = default;
};

struct AnalysisProposal {
  SourceEvidence reference;
  AcceptedAnalysis analysis;
  friend bool operator==(const AnalysisProposal&, const AnalysisProposal&) = default;
};

struct AnalysisView {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  std::optional<std::string> baseline_sha;
  std::optional<AnalysisProposal> proposal;

  bool valid(DockerCheck docker_check = nullptr) const;
  friend bool operator==(const AnalysisView&, const AnalysisView&) = default;
};

// The guidance entries of a review draft, as the user reviewed them.
struct ReviewedGuidance {
  std::string key;
  std::string text;
  std::string actor;  // "agent" or "user"
  friend bool operator==(const ReviewedGuidance&, const ReviewedGuidance&) = default;
};
bool valid(const std::vector<ReviewedGuidance>& guidance);

std::expected<AnalysisView, json::ReadError> read_analysis_view(const json::Value& value,
                                                                std::string_view path = {});
// From the text of a view; a member given twice anywhere fails.
std::expected<AnalysisView, json::ReadError> read_analysis_view_text(std::string_view text);
std::expected<AcceptedAnalysis, json::ReadError> read_accepted_analysis(const json::Value& value,
                                                                        std::string_view path = {});
void write_analysis_view(const AnalysisView& view, json::Value& out);
void write_accepted_analysis(const AcceptedAnalysis& analysis, json::Value& out);

}  // namespace caldermoss::imports::discovery_analysis_types

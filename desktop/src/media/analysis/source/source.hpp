#pragma once

// The exact bytes the user agreed to send, fetched from the agent service, proven to be those
// bytes (size, digest, content signature) and staged in a private scratch file for the upload.
// Nothing of the file reaches Google before every check has passed.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "media/analysis/cancellation/cancellation.hpp"
#include "media/analysis/contracts/contracts.hpp"
#include "media/analysis/temporary_file/temporary_file.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::artifact_analysis::source {

inline constexpr std::size_t kHeadBytes = 4096;

struct SourceFailure {
  std::string message;
  std::string_view code;
  std::string_view action;
  bool operator==(const SourceFailure&) const = default;
};

SourceFailure changed(std::string message);
SourceFailure invalid(std::string message);
// By the agent service's error code; the message is the failure's own.
SourceFailure classify_sidecar_source_error(
    const sidecar::loopback_client::SidecarResponseError& e);

// The verified file; dropping it deletes the file.
struct ApprovedAnalysisSource {
  std::string provider_media_type;
  temporary_file::TemporaryFile file;
  std::uint64_t length = 0;
};

struct SourceCanceled {};
using SourceOutcome = std::variant<ApprovedAnalysisSource, SourceFailure, SourceCanceled>;

SourceOutcome download_approved_source(const sidecar::SidecarSupervisor& supervisor,
                                       const contracts::ArtifactAnalysisRecord& record,
                                       const cancellation::AnalysisCancellation& cancellation);

}  // namespace caldermoss::artifact_analysis::source

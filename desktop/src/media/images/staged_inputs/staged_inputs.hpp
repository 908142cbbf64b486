#pragma once

// Inputs a Gemini interaction names by file URI instead of carrying inline: reference images the
// agent service staged for the attempt, a local video and video media references. Each goes to
// the Files API under the attempt's key, is waited on until Google has processed it, and every
// file uploaded is deleted once the attempt no longer needs it: dropping the value starts that
// clean-up as a task of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "media/analysis/gemini_client/gemini_client.hpp"
#include "media/images/contracts/contracts.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::image_generation::staged_inputs {

using artifact_analysis::gemini_client::GeminiArtifactClient;
using contracts::ImageFailure;

inline constexpr std::uint64_t kStagedTotalLimit = 285'212'672;  // 272 MiB per attempt
inline constexpr std::string_view kReferenceDisplayName = "Forvale image reference";
inline constexpr std::string_view kVideoDisplayName = "Forvale video reference";

struct StagingContext {
  GeminiArtifactClient client;
  // Where the clean-up runs; without one it runs before the drop returns.
  std::shared_ptr<async_runtime::Runtime> runtime;
  async_runtime::Duration activation_limit = std::chrono::seconds(90);
};

class StagedInputs {
 public:
  StagedInputs(StagingContext context, secret::SecretString key);
  StagedInputs(StagedInputs&&) noexcept = default;
  StagedInputs& operator=(StagedInputs&&) = delete;
  StagedInputs(const StagedInputs&) = delete;
  StagedInputs& operator=(const StagedInputs&) = delete;
  ~StagedInputs();

  // Downloads and uploads every staged reference of the request, in order.
  static std::expected<StagedInputs, ImageFailure> prepare(
      const contracts::NativeImageRequest& request, const secret::SecretString& key,
      const sidecar::SidecarSupervisor& supervisor, StagingContext context, std::stop_token stop);

  std::expected<std::string, ImageFailure> upload(
      std::string_view display_name, std::string_view mime_type,
      const artifact_analysis::gemini_client::UploadFile& file, std::uint64_t size,
      std::stop_token stop);
  std::expected<std::string, ImageFailure> upload_video(const contracts::LocalMedia& media,
                                                        std::stop_token stop);

  // Staged index to file URI.
  const std::map<std::uint64_t, std::string>& reference_uris() const { return reference_uris_; }
  const std::vector<std::string>& uploaded_names() const { return uploaded_; }

 private:
  std::unique_ptr<StagingContext> context_;
  std::unique_ptr<secret::SecretString> key_;
  std::vector<std::string> uploaded_;
  std::map<std::uint64_t, std::string> reference_uris_;
};

}  // namespace caldermoss::image_generation::staged_inputs

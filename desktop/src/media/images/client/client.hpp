#pragma once

// The one way image attempts reach the outside image providers: the OpenAI Images API
// (generations and multipart edits) and the Gemini interactions API, with the checks every
// inline image passes before anything is sent, the reply read under its cap, the two phases
// reported to the agent service and the reply decoded into the attempt's outcome.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "media/images/contracts/contracts.hpp"
#include "media/images/nano_banana_response/nano_banana_response.hpp"
#include "secret/secret_buffer.hpp"
#include "shared/outside_http/outside_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::image_generation::client {

using contracts::ImageFailure;
using nano_banana_response::FileSet;

inline constexpr std::size_t kInlineTextLimit = 16'777'216;
inline constexpr std::size_t kInlineDecodedLimit = 12'582'912;
inline constexpr std::size_t kResultImageLimit = 33'554'432;
inline constexpr std::uint64_t kStagedByteLimit = 285'212'672;
inline constexpr std::size_t kNanoBanana3ReplyCap = 764'761'432;
inline constexpr std::size_t kReplyCap = std::size_t{64} << 20;

// A single image's bytes, for every model but Nano Banana 3.
struct SingleImage {
  std::string bytes;
};
using Outcome = std::variant<ImageFailure, SingleImage, FileSet>;

struct ClientSettings {
  std::string openai_host;  // scheme, host and port
  std::string gemini_host;
  outside_http::Settings http;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration request_limit = std::chrono::seconds(300);
  async_runtime::Duration staged_activation = std::chrono::seconds(90);
  async_runtime::Duration poll = std::chrono::seconds(2);
  std::size_t nano_banana_reply_cap = kNanoBanana3ReplyCap;
  std::size_t reply_cap = kReplyCap;
};

class NativeImageClient {
 public:
  explicit NativeImageClient(ClientSettings settings);
  // The provider hosts of this build (and its test override) with the default limits.
  static NativeImageClient from_environment();

  const std::string& openai_images_base() const { return openai_base_; }
  const std::string& gemini_interactions_url() const { return gemini_interactions_; }
  const ClientSettings& settings() const { return settings_; }

  // The provider call of one claimed, validated attempt with its key. `stop` abandons it
  // wherever it is; a phase the agent service refuses ends it with the scope code. Files staged
  // for it are deleted by a task on `cleanup` (before the return without one).
  Outcome generate_with_progress_with_files(const contracts::NativeImageRequest& request,
                                            const secret::SecretString& key,
                                            const sidecar::SidecarSupervisor& supervisor,
                                            std::atomic<bool>& submitted, std::stop_token stop,
                                            std::shared_ptr<async_runtime::Runtime> cleanup) const;

 private:
  ClientSettings settings_;
  std::string openai_base_;
  std::string gemini_interactions_;
};

// The inline images' form and size limits, before anything is built.
std::expected<void, ImageFailure> validate_references(const contracts::NativeImageRequest& request);
// The one image of a 2xx reply.
std::expected<std::string, ImageFailure> decode_image_response(std::string_view provider,
                                                               const json::Value& reply);

}  // namespace caldermoss::image_generation::client

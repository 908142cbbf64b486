#pragma once

// Downloads of files the Gemini API generated, straight into the staged output. The key goes
// only to the API's own origin; redirects are followed only to the provider's download hosts,
// three at most, within one deadline; every failure says where and why it happened.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "media/generation/contracts/contracts.hpp"
#include "media/generation/providers/together/http/together_http.hpp"
#include "media/generation/transport/transport.hpp"
#include "url/url.hpp"

namespace caldermoss::media_generation::download {

using contracts::MediaFailure;

inline constexpr int kMaxRedirects = 3;
inline constexpr std::size_t kErrorBodyCap = 65'536;

// Hosts other than the API's that serve its files: one exact storage host and one domain
// suffix (with its leading dot).
struct DownloadHosts {
  std::string storage_host = CALDERMOSS_GEMINI_STORAGE_HOST;
  std::string content_suffix = CALDERMOSS_GEMINI_CONTENT_SUFFIX;
};

struct FetchSettings {
  DownloadHosts hosts;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration limit = std::chrono::seconds(600);
};

bool redirect_allowed(std::string_view base, const DownloadHosts& hosts, const url::Url& target);

// The file id of a download address of the API: base + "/v1beta/files/<id>:download", with no
// query but alt=media.
std::optional<std::string> provider_file_id(std::string_view base, std::string_view address);

std::expected<void, MediaFailure> fetch(const transport::MediaTransport& transport,
                                        const FetchSettings& settings, const url::Url& address,
                                        const secret::SecretString& key,
                                        together_http::OutputWriter& writer,
                                        std::stop_token cancel);

}  // namespace caldermoss::media_generation::download

#pragma once

// Higgsfield's side of a video claim: which claims it can take, the route each model and mode
// goes to, and the request body. Pure functions; every refusal is request_rejected.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "media/generation/contracts/contracts.hpp"

namespace caldermoss::media_generation::higgsfield {

using contracts::MediaFailure;
using contracts::MediaNativeClaim;

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool valid_id(std::string_view text);
std::expected<std::string, MediaFailure> endpoint(const MediaNativeClaim& claim);
// Members in ascending name order.
std::expected<json::Value, MediaFailure> body(const MediaNativeClaim& claim,
                                              const std::vector<std::string>& input_urls);
std::expected<void, MediaFailure> validate(const MediaNativeClaim& claim);

}  // namespace caldermoss::media_generation::higgsfield

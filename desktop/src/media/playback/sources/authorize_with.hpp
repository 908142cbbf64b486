/*
 * Runs a source's request, reader and confinement in turn and folds each failure into a refusal,
 * so a source supplies only what differs.
 */
#pragma once

// The one request procedure of every playback source: ask, read strictly, confine.

#include <initializer_list>
#include <string_view>

#include "media/playback/sources/sources.hpp"

namespace caldermoss::media_playback::detail {

template <class Read, class Confine>
PlaybackAuthorization authorize_with(const SidecarSupervisor& supervisor, std::string_view path,
                                     const json::Value& body, Read&& read, Confine&& confine,
                                     std::initializer_list<std::string_view> unavailable_codes) {
  auto text = detail::request_source(supervisor, path, body);
  if (!text)
    return refusal(text.error(), unavailable_codes);
  auto source = read(*text);
  // An unreadable reply counts as a service failure, not a missing file, so a scheme request
  // answers 503 and keeps the grant.
  if (!source)
    return ServiceUnavailable{};
  auto file = confine(*source);
  if (!file)
    return Unavailable{};
  return std::move(*file);
}

}  // namespace caldermoss::media_playback::detail

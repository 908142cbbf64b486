#include <memory>

#include "async_runtime/runtime.hpp"
#include "media/playback/range/range.hpp"
#include "media/playback/serving/playback.hpp"

namespace caldermoss::media_playback {
namespace {

std::string handle_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  const auto path_start = url.find('/');
  std::string_view path = path_start == std::string_view::npos ? "/" : url.substr(path_start);
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.find('#'));
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return std::string(path);
}

platform::Response serve(const platform::App& app, const platform::SchemeRequest& request,
                         const std::string& handle) {
  auto grants = app.state<PlaybackGrants>();
  if (!grants)
    return range::empty(500);
  if (!valid_handle(handle))
    return range::empty(404);
  auto granted = (*grants)->use_grant(handle);
  if (!granted)
    return range::empty(404);
  auto supervisor = app.state<SidecarSupervisor>();
  auto data_dir = app.path().app_data_dir();
  if (!supervisor || !data_dir)
    return range::empty(503);
  auto fresh = reauthorize(**supervisor, *data_dir, *granted);
  if (std::holds_alternative<ServiceUnavailable>(fresh))
    return range::empty(503);
  auto* file = std::get_if<AuthorizedFile>(&fresh);
  // A source the agent service no longer confirms, or one that is no longer the granted file,
  // ends the grant.
  if (file == nullptr || *file != *granted) {
    (*grants)->remove(handle);
    return range::empty(404);
  }
  return range::respond(*file, request);
}

}  // namespace

void handle_request(platform::App& app, platform::SchemeRequest request,
                    platform::SchemeResponder responder) {
  if (request.webview_label != "main") {
    responder.respond(range::empty(403));
    return;
  }
  auto handle = handle_of(request.url);
  auto runtime = app.state<async_runtime::Runtime>();
  if (!runtime) {
    responder.respond(range::empty(503));
    return;
  }
  // Every step of a request may block (the agent service, the file): none of it runs on the
  // caller's path. The runtime's pool grows when its workers are busy, so a slow read cannot
  // starve the other requests.
  auto answer = std::make_shared<platform::SchemeResponder>(std::move(responder));
  const auto task =
      (*runtime)->spawn([app, request = std::move(request), handle = std::move(handle), answer] {
        answer->respond(serve(app, request, handle));
      });
  // No thread for it (the user's process limit): unavailable for now, as without a runtime.
  if (task.refused())
    answer->respond(range::empty(503));
}

platform::Builder register_playback(platform::Builder builder) {
  builder.manage(std::make_shared<PlaybackGrants>());
  builder.plugin(platform::Plugin{
      .name = "media-playback",
      .initialize = [](platform::App& app) -> std::expected<void, platform::Error> {
        auto dir = app.path().app_data_dir();
        app.manage(std::make_shared<PlaybackStorage>(
            PlaybackStorage{dir ? std::optional(*dir) : std::nullopt}));
        return {};
      }});
  builder.register_async_uri_scheme(std::string(kScheme), handle_request);
  return builder;
}

}  // namespace caldermoss::media_playback

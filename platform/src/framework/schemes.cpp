// URI schemes: the one-shot responder of an asynchronous scheme request, and loading a URL into
// a window as its page would.

#include <fmt/format.h>

#include "framework/app_inner.hpp"

namespace caldermoss::platform {

// Holds a request's one callback and lets only the first answer reach it, whether that comes from
// respond, a move assignment or the destructor; later answers are dropped.
struct SchemeResponder::State {
  std::mutex mutex;
  std::function<void(Response)> done;

  void answer(Response r) {
    std::function<void(Response)> fn;
    {
      std::lock_guard lock(mutex);
      fn = std::move(done);
      // A moved-from std::function has an unspecified value, so it is emptied here for the next
      // answer to see.
      done = nullptr;
    }
    // Called with the mutex released, so a callback that answers again does not deadlock.
    if (fn)
      fn(std::move(r));
  }
};

SchemeResponder::SchemeResponder(std::function<void(Response)> done)
    : state_(std::make_shared<State>()) {
  state_->done = std::move(done);
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    // The request held until now gets a 500 if still unanswered.
    if (state_)
      state_->answer(Response{500, {}, {}});
    state_ = std::move(other.state_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (state_)
    state_->answer(Response{500, {}, {}});
}

void SchemeResponder::respond(Response response) {
  if (state_)
    state_->answer(std::move(response));
}

// When this returns an error, done has not been called; app content and synchronous handlers call
// it before the return.
std::expected<void, Error> App::load(std::string_view window_label, std::string url,
                                     std::function<void(Response)> done) const {
  auto window = get_webview_window(window_label);
  if (!window)
    return std::unexpected(Error{fmt::format("no window labelled \"{}\"", window_label)});
  auto sep = url.find("://");
  bool has_scheme = sep != std::string::npos && sep > 0 && url.find_first_of("/?#") > sep;
  if (!has_scheme) {
    std::string path = url.starts_with('/') ? url : "/" + url;
    done(serve_app_content(*inner_->context.assets, path, inner_->context.config.security));
    return {};
  }
  std::string scheme = url.substr(0, sep);
  auto it = inner_->schemes.find(scheme);
  if (it == inner_->schemes.end()) {
    return std::unexpected(Error{fmt::format("no handler for URLs of the scheme \"{}\"", scheme)});
  }
  SchemeRequest request;
  request.url = std::move(url);
  request.webview_label = std::string(window_label);
  App self = *this;
  if (it->second.sync) {
    done(it->second.sync(self, request));
  } else {
    it->second.async(self, std::move(request), SchemeResponder(std::move(done)));
  }
  return {};
}

}  // namespace caldermoss::platform

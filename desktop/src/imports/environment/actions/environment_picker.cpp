#include "imports/environment/actions/environment_picker.hpp"

#include <memory>

#include "async_runtime/channel.hpp"
#include "framework/main_thread.hpp"

namespace caldermoss::imports::environment_picker {
namespace {

using Reply = async_runtime::Channel<Picked>;

// The sending end: gone without an answer, it closes the channel, so the waiter hears of a
// chooser that was dropped unrun.
struct Answer {
  std::shared_ptr<Reply> reply;
  explicit Answer(std::shared_ptr<Reply> r) : reply(std::move(r)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { reply->close(); }
};

}  // namespace

Picked show(const platform::App& app, platform::Dialogs& dialogs) {
  if (!platform::on_main_thread(app))
    return std::unexpected(std::string(kUnavailable));
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_files;
  request.title = std::string(kMessage);
  auto answer = dialogs.show(std::move(request));
  if (answer.cancelled)
    return std::optional<std::vector<std::filesystem::path>>{};
  if (answer.paths.size() > kMaxPicked)
    return std::unexpected(std::string(kTooManyPicked));
  return std::optional(std::move(answer.paths));
}

Picked pick(const platform::App& app, std::shared_ptr<platform::Dialogs> dialogs,
            std::stop_token stop) {
  auto reply = std::make_shared<Reply>(1);
  auto answer = std::make_shared<Answer>(reply);
  // The task holds the application weakly: queued in the application's own loop, a strong hold
  // would keep it alive.
  const bool queued = platform::try_run_on_main_thread(
      app,
      [weak = platform::WeakApp(app), dialogs = std::move(dialogs), answer = std::move(answer)] {
        auto running = weak.lock();
        if (!running || !dialogs)
          return;
        (void)answer->reply->try_send(show(*running, *dialogs));
      });
  if (!queued)
    return std::unexpected(std::string(kNotOpened));
  auto got = reply->receive(std::move(stop));
  if (!got)
    return std::unexpected(std::string(kClosed));
  return std::move(*got);
}

}  // namespace caldermoss::imports::environment_picker

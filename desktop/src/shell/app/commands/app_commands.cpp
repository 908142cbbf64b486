#include "shell/app/commands/app_commands.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async_runtime/runtime.hpp"

namespace caldermoss::app_commands {

using command_binding::Call;
using command_binding::Shape;

const Binding* find(std::span<const Binding> table, std::string_view name) {
  for (const Binding& binding : table) {
    if (binding.name.value == name)
      return &binding;
  }
  return nullptr;
}

platform::CommandHandler handler(std::shared_ptr<async_runtime::Runtime> runtime,
                                 std::shared_ptr<app_link::AppLink> link,
                                 std::span<const Binding> table) {
  return [runtime = std::move(runtime), link = std::move(link), table](platform::Invoke invoke) {
    const Binding* binding = find(table, invoke.message.command);
    if (binding == nullptr)
      return false;  // released unanswered: the framework says "not found"
    auto app = link->get();
    if (!app)
      return false;
    Call call(std::move(*app), std::move(invoke));
    // Here, on the handler's thread, so that whatever a parameter takes at dispatch (a place in
    // a queue) follows the order of the calls.
    auto ready = command_binding::take_parameters(*binding, call);
    if (!ready) {
      call.answer(std::move(ready.error()));
      return true;
    }
    if (binding->shape == Shape::synchronous) {
      call.answer(command_binding::run(*ready, call));
      return true;
    }
    // Shared with the task, so that a call no thread could be made for is still answered, with
    // why, rather than released as a command nobody knows.
    auto shared = std::make_shared<Call>(std::move(call));
    const auto task =
        runtime->spawn([shared, ready = std::move(*ready)](std::stop_token stop) mutable {
          shared->set_stop_token(std::move(stop));
          shared->answer(command_binding::run(ready, *shared));
        });
    if (task.refused())
      shared->answer(command_binding::fail(std::string(platform::kProcessLimitReached)));
    return true;
  };
}

}  // namespace caldermoss::app_commands

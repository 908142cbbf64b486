#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app_commands/app_commands.hpp"
#include "project_imports/types/safe_text.hpp"

namespace caldermoss::app_commands {
namespace {

Reply prepare_project_import_operation(Call& call) {
  const auto& payload = call.invoke().message.payload;
  auto id = payload.is_raw()
                ? project_imports::types::prepare_project_import_operation(
                      std::as_bytes(std::span(*payload.bytes())))
                : project_imports::types::prepare_project_import_operation(*payload.value());
  if (!id)
    return std::unexpected(nlohmann::json(id.error()));
  return nlohmann::json(*id);
}

// One line per built command, sorted by name.
constexpr std::array kCommands{
    Binding{"prepare_project_import_operation", Shape::synchronous,
            &prepare_project_import_operation},
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    if (!(kCommands[i - 1].name.value < kCommands[i].name.value))
      return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "keep the command table sorted, one line per command");
static_assert(std::ranges::all_of(kCommands, [](const Binding& b) {
  return generated_context::is_command_name(b.name.value);
}));

}  // namespace

std::span<const Binding> commands() {
  return kCommands;
}

}  // namespace caldermoss::app_commands

/*
 * Reads a required free-form command argument: a failed lookup returns its error early, and a
 * found value is kept with its members sorted.
 */
#include "projects/arguments/arguments.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::projects::arguments {

std::expected<FreeValue, std::string> FreeValue::from_call(const command_binding::Call& call,
                                                           std::string_view name) {
  CALDERMOSS_TRY(value, platform::arg_json(call.invoke(), name));
  return FreeValue{json::record::sorted(value)};
}

}  // namespace caldermoss::projects::arguments

#pragma once

// One step the import wizard asks for on one import, its parameters by kind, and the project
// folder an approved copy is bound to.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "imports/workflow_commands/contract/contract.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::workflow_commands::action {

using source_acquisition_types::ReviewedDestination;

json::Value write_destination(const ReviewedDestination& destination);

struct WorkflowAction {
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::string operation_id;
  std::string action;
  json::Value parameters = json::Value::object();  // every other member of the object

  bool valid() const;
  // The destination the parameters name, with the name normalised; none when they name none.
  std::optional<ReviewedDestination> destination() const;
  // The "start_copy" that follows an approval the source run recorded, or none.
  std::optional<WorkflowAction> approved_copy(const contract::WorkflowReply& reply) const;
  // The text parameter `name`, or none when absent or of another kind.
  std::optional<std::string> text_parameter(std::string_view name) const;
  contract::ObservedAction observed() const;
};

std::expected<WorkflowAction, json::ReadError> read_action(const json::Value& value);
// The four named members in order, then the parameters by name, nested members by name too.
json::Value write_action(const WorkflowAction& action);

}  // namespace caldermoss::imports::workflow_commands::action

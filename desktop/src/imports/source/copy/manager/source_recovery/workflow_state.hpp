#pragma once

// The part of the import service's workflow reply that reconciling a source operation reads: the
// view, the stored source, the open source operation and whose completion the service has taken.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/records_json.hpp"
#include "imports/types/status_view.hpp"

namespace caldermoss::imports::source_copy_manager::source_recovery {

using source_check_journal::SourceOperation;
using source_check_journal::SourceOwner;

struct WorkflowState {
  types::StatusView view;
  bool has_copy = false;
  source_types::StoredSource source;
  std::optional<SourceOperation> source_operation;
  std::optional<std::string> source_completion_id;
  std::optional<std::string> suggestion_review_operation_id;

  bool valid() const;
};

struct WorkflowStateForm {
  using type = source_copy_manager::source_recovery::WorkflowState;
  static std::expected<source_copy_manager::source_recovery::WorkflowState, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_copy_manager::source_recovery::WorkflowState& record,
                    json::Value& out);
};
}  // namespace caldermoss::imports::source_copy_manager::source_recovery

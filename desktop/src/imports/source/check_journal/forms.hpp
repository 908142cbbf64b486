#pragma once

// The descriptions of a source operation and its owner, for the records of other modules that
// carry them. Include it from .cpp files only: it brings the whole of nlohmann/json.

#include <nlohmann/json.hpp>

#include "imports/source/check_journal/source_check_journal.hpp"
#include "json/record.hpp"

namespace caldermoss::imports::source_check_journal::forms {

namespace record = json::record;

// Objects only, their faults worded as the strict reader words them.
inline constexpr record::Options kObjects{.array_form = false, .located = true};

// The owner read with the options `O` of the record that holds it.
template <const record::Options& O>
inline constexpr auto kOwnerIn = record::fields<SourceOwner>(
    O, record::required<record::Text>("generation", &SourceOwner::generation),
    record::required<record::Text>("boot", &SourceOwner::boot));

inline constexpr const auto& kOwner = kOwnerIn<kObjects>;

// The open operation as the service shows it: a service that never took an owner or an older
// boot leaves them out.
template <const record::Options& O>
inline constexpr auto kOperationIn = record::fields<SourceOperation>(
    O, record::required<record::Text>("operationId", &SourceOperation::operation_id),
    record::optional<record::Of<kOwnerIn<O>>>("owner", &SourceOperation::owner),
    record::optional<record::Text>("legacyObservedBoot", &SourceOperation::legacy_observed_boot));

}  // namespace caldermoss::imports::source_check_journal::forms

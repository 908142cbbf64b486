/*
 * Reads and writes the JSON form of candidates and activations. One constant field table per type
 * drives both directions, so a member's name and type are stated once for to_json and its reader
 * alike. The requirement inside each goes through the reader of the requirements code.
 */
#include "runtime/update/version/update_runtime.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace caldermoss::runtime::update_runtime {

namespace {

namespace record = json::record;
using record::Text;
using U8 = record::Int<std::uint8_t>;
using Requirement = record::Calls<requirements::read_requirement>;

// Shared by both tables, so a change here alters how candidates and activations are read alike.
constexpr record::Options kShape{.array_form = false, .located = true};

// A kind outside the name table is refused with the given text. The member names are the stored
// format, so renaming one makes existing records unreadable.
constexpr auto kCandidate = record::fields<RuntimeCandidate>(
    kShape, record::required<U8>("schemaVersion", &RuntimeCandidate::schema_version),
    record::required<record::Name<RuntimeCandidateKind, "unknown candidate kind">>(
        "kind", &RuntimeCandidate::kind),
    record::required<Text>("key", &RuntimeCandidate::key),
    record::required<Requirement>("requirement", &RuntimeCandidate::requirement));

using A = RuntimeActivation;
// The nullable keys differ from the required ones only in accepting null; the member itself must
// still be present.
constexpr auto kActivation =
    record::fields<A>(kShape, record::required<U8>("schemaVersion", &A::schema_version),
                      record::required<Requirement>("requirement", &A::requirement),
                      record::required<Text>("activeKey", &A::active_key),
                      record::nullable<Text>("previousKey", &A::previous_key),
                      record::nullable<Text>("replacementKey", &A::replacement_key));

}  // namespace

json::Value to_json(const RuntimeCandidate& candidate) {
  return record::write(kCandidate, candidate);
}

// The path is handed through to the record reader along with the value.
std::expected<RuntimeCandidate, json::ReadError> read_candidate(const json::Value& value,
                                                                std::string_view path) {
  return record::Of<kCandidate>::read(value, path);
}

json::Value to_json(const RuntimeActivation& activation) {
  return record::write(kActivation, activation);
}

std::expected<RuntimeActivation, json::ReadError> read_activation(const json::Value& value,
                                                                  std::string_view path) {
  return record::Of<kActivation>::read(value, path);
}

}  // namespace caldermoss::runtime::update_runtime

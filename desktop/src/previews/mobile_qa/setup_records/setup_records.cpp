/*
 * Converts the mobile set-up report between JSON and typed records. The component table is nested
 * in the details table, and each table is used for reading as well as writing.
 */
#include "previews/mobile_qa/setup_records/setup_records.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::mobile_qa::setup_records {
namespace {

namespace record = json::record;
using json::ReadError;
using json::Value;

// A component id, status or architecture outside the enum's name list is an error, not a fallback
// to unknown or other; those two are ordinary names that the report itself must use.
template <named_enum::NamedEnum E>
using Name = record::Name<E, "unknown name">;

// Skipping unknown members lets the report gain new ones without breaking this reader.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using C = MobileSetupComponent;
constexpr auto kComponent =
    record::fields<C>(kForm, record::required<Name<MobileSetupComponentId>>("id", &C::id),
                      record::required<Name<MobileSetupComponentStatus>>("status", &C::status),
                      record::or_null<record::Text>("version", &C::version));

using D = MobileSetupDetails;
// An unreported free disk size stays apart from a full disk: the first is an empty optional, the
// second is 0.
constexpr auto kDetails = record::fields<D>(
    kForm, record::required<record::Bool>("hostSupported", &D::host_supported),
    record::required<Name<MobileSetupHostArchitecture>>("hostArchitecture", &D::host_architecture),
    record::required<record::List<record::Of<kComponent>>>("components", &D::components),
    record::or_null<record::Int<std::uint32_t>>("freeDiskGb", &D::free_disk_gb));

}  // namespace

// Takes a pointer so that a member that is not there can be passed as nullptr. There are three
// outcomes to tell apart: an error for a malformed report, an empty optional for none, and the
// details.
std::expected<std::optional<MobileSetupDetails>, ReadError> read_mobile_setup(const Value* v,
                                                                              std::string path) {
  if (v == nullptr || v->is_null())
    return std::optional<MobileSetupDetails>{};
  CALDERMOSS_TRY(details, record::Of<kDetails>::read(*v, path));
  return std::optional<MobileSetupDetails>{std::move(details)};
}

Value to_json(const MobileSetupDetails& details) {
  return record::write(kDetails, details);
}

}  // namespace caldermoss::mobile_qa::setup_records

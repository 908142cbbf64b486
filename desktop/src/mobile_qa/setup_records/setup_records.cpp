/*
 * Turns the mobile set-up report from JSON into MobileSetupDetails and back. read_mobile_setup
 * reads the host members and passes each entry of the component list to read_component; the first
 * failure ends the read, so no half-filled report comes out. Unknown members are skipped at both
 * levels, so a report that is read and written again comes out without them.
 */
#include "mobile_qa/setup_records/setup_records.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/read_members.hpp"
#include "result/try.hpp"

namespace caldermoss::mobile_qa::setup_records {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::UnknownMembers;
using json::Value;

using json::members::read_enum;

template <named_enum::NamedEnum E>
Value name_of(E e) {
  return std::string(named_enum::to_string(e));
}

std::expected<MobileSetupComponent, ReadError> read_component(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  MobileSetupComponent c;
  CALDERMOSS_TRY_ASSIGN(c.id, read_enum<MobileSetupComponentId>(r, "id"));
  CALDERMOSS_TRY_ASSIGN(c.status, read_enum<MobileSetupComponentStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.version, r.optional_string("version"));
  return c;
}

}  // namespace

std::expected<std::optional<MobileSetupDetails>, ReadError> read_mobile_setup(const Value* v,
                                                                              std::string path) {
  // The pointer test has to come first, as is_null looks through v. Both cases are a success that
  // holds nothing, not an error.
  if (v == nullptr || v->is_null())
    return std::optional<MobileSetupDetails>{};
  CALDERMOSS_TRY(r, ObjectReader::over(*v, UnknownMembers::ignore, std::move(path)));
  MobileSetupDetails d;
  CALDERMOSS_TRY_ASSIGN(d.host_supported, r.boolean("hostSupported"));
  CALDERMOSS_TRY_ASSIGN(d.host_architecture,
                        read_enum<MobileSetupHostArchitecture>(r, "hostArchitecture"));
  CALDERMOSS_TRY(components, r.array("components"));
  d.components.reserve(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The element path carries the position in the list into any error from the entry. Entries
    // keep their order, and a repeated id is not refused.
    CALDERMOSS_TRY(c, read_component(components[i], components.element_path(i)));
    d.components.push_back(std::move(c));
  }
  CALDERMOSS_TRY_ASSIGN(d.free_disk_gb, r.optional_integer<std::uint32_t>("freeDiskGb"));
  return std::optional<MobileSetupDetails>{std::move(d)};
}

Value to_json(const MobileSetupDetails& d) {
  Value out = Value::object();
  out["hostSupported"] = d.host_supported;
  out["hostArchitecture"] = name_of(d.host_architecture);
  out["components"] = Value::array();
  for (const MobileSetupComponent& c : d.components) {
    Value component = Value::object();
    component["id"] = name_of(c.id);
    component["status"] = name_of(c.status);
    // An empty version is written as null, so the member is there for every component.
    component["version"] = c.version ? Value(*c.version) : Value(nullptr);
    out["components"].push_back(std::move(component));
  }
  // The test asks whether a figure is present, not whether it is nonzero: 0 is written as 0, and
  // only an empty optional becomes null.
  out["freeDiskGb"] = d.free_disk_gb ? Value(*d.free_disk_gb) : Value(nullptr);
  return out;
}

}  // namespace caldermoss::mobile_qa::setup_records

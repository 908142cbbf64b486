/*
 * Reads the agent service's answers to deleting, opening and revealing a library file, and writes
 * them back as JSON for the page. Each answer has one constant table of required fields, used by
 * its reader and its to_json alike, so the two cannot drift apart in names.
 */
#include "resources/contracts/library.hpp"

#include "resources/wire/form.hpp"

namespace caldermoss::resources::contracts {
namespace {

namespace record = json::record;
using record::Bool;
using record::Text;
using wire::kForm;

using D = ResourceDeleteResult;
// The three flags are independent: no rule here links deleted, fileDeleted and tombstoned, so any
// combination reads and is passed on.
constexpr auto kDeleteResult =
    record::fields<D>(kForm, record::required<Text>("resourceId", &D::resource_id),
                      record::required<Bool>("deleted", &D::deleted),
                      record::required<Bool>("fileDeleted", &D::file_deleted),
                      record::required<Bool>("tombstoned", &D::tombstoned),
                      record::required<Text>("message", &D::message));

using O = ResourceOpenResult;
// An answer with opened false and both texts present reads as a normal result; one lacking
// fileName gives a ReadError instead.
constexpr auto kOpenResult =
    record::fields<O>(kForm, record::required<Bool>("opened", &O::opened),
                      record::required<Text>("resourceId", &O::resource_id),
                      record::required<Text>("fileName", &O::file_name));

using R = ResourceRevealResult;
// Has the shape of the open answer apart from its flag's name, so an open answer does not read as
// a reveal answer: "revealed" would be missing.
constexpr auto kRevealResult =
    record::fields<R>(kForm, record::required<Bool>("revealed", &R::revealed),
                      record::required<Text>("resourceId", &R::resource_id),
                      record::required<Text>("fileName", &R::file_name));

}  // namespace

// Success means only that the shape was right. Callers must look at the flags to learn what was
// removed.
std::expected<ResourceDeleteResult, json::ReadError> read_delete_result(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read<kDeleteResult>(value, path);
}

// The resourceId is not compared with the one requested, since this function is never given that
// id.
std::expected<ResourceOpenResult, json::ReadError> read_open_result(const json::Value& value,
                                                                    std::string_view path) {
  return wire::read<kOpenResult>(value, path);
}

// As with opening, a revealed value of false arrives as a value and not as an error.
std::expected<ResourceRevealResult, json::ReadError> read_reveal_result(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read<kRevealResult>(value, path);
}

// Writes each field, false flags included, because none of the table's entries is optional.
json::Value to_json(const ResourceDeleteResult& result) {
  return record::write(kDeleteResult, result);
}

// Kept in step with read_open_result through the shared table.
json::Value to_json(const ResourceOpenResult& result) {
  return record::write(kOpenResult, result);
}

// A field added to the struct stays out of the JSON until the table lists it too.
json::Value to_json(const ResourceRevealResult& result) {
  return record::write(kRevealResult, result);
}

}  // namespace caldermoss::resources::contracts

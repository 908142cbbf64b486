/*
 * Maps two records between JSON and C++ structs, with one constexpr field table per record used in
 * both directions. The readers hand their table to wire::read and return its json::ReadError on a
 * fault, while the to_json overloads hand the same table to record::write, so a change to a table
 * alters reading and writing together. No state is kept between calls.
 */
#include "resources/publication_contracts/publication_contracts.hpp"

#include "resources/wire/form.hpp"

namespace caldermoss::resources::publication_contracts {
namespace {

namespace record = json::record;
using record::Text;

using P = ResourcePublication;
// An or_null member pairs with a std::optional field, so a pending publication without a path is
// written with relativePath as null rather than left out.
constexpr auto kPublication = record::fields<P>(
    wire::kForm, record::required<record::Enum<ResourcePublicationStatus>>("status", &P::status),
    record::or_null<Text>("relativePath", &P::relative_path),
    record::or_null<Text>("failureReason", &P::failure_reason),
    record::or_null<Text>("publishedAt", &P::published_at),
    record::required<record::Bool>("retryable", &P::retryable));

using R = ResourcePublicationRevealResult;
constexpr auto kRevealResult =
    record::fields<R>(wire::kForm, record::required<record::Bool>("revealed", &R::revealed),
                      record::required<Text>("resourceId", &R::resource_id),
                      record::required<Text>("fileName", &R::file_name),
                      record::required<Text>("relativePath", &R::relative_path));

}  // namespace

std::expected<ResourcePublication, json::ReadError> read_publication(const json::Value& value,
                                                                     std::string_view path) {
  return wire::read<kPublication>(value, path);
}

std::expected<ResourcePublicationRevealResult, json::ReadError> read_reveal_result(
    const json::Value& value, std::string_view path) {
  return wire::read<kRevealResult>(value, path);
}

json::Value to_json(const ResourcePublication& publication) {
  return record::write(kPublication, publication);
}

json::Value to_json(const ResourcePublicationRevealResult& result) {
  return record::write(kRevealResult, result);
}

}  // namespace caldermoss::resources::publication_contracts

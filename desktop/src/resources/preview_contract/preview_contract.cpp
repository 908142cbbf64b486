/*
 * Reads and writes file previews with their redaction counts, and builds the query string that
 * asks for one. The records go through field tables shared by both directions, the redaction table
 * being nested in the preview table. The query builder stands apart from them and works on plain
 * strings.
 */
#include "resources/preview_contract/preview_contract.hpp"

#include <fmt/format.h>

#include "resources/wire/form.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::resources::preview_contract {

namespace {

namespace record = json::record;
using record::Bool;
using U32 = record::Int<std::uint32_t>;

using C = ContentRedaction;
constexpr auto kRedaction =
    record::fields<C>(wire::kForm, record::required<Bool>("applied", &C::applied),
                      record::required<U32>("secrets", &C::secrets),
                      record::required<U32>("localPaths", &C::local_paths),
                      record::required<U32>("forvaleSettings", &C::forvale_settings),
                      record::required<Bool>("droppedPartialTail", &C::dropped_partial_tail));

using P = ResourceFilePreview;
// The file record is read by the contracts module's own function, so its rules are kept there.
// byteLimit is read as 64 bits and readBytes as 32, matching the struct fields.
constexpr auto kFilePreview = record::fields<P>(
    wire::kForm,
    record::required<record::Calls<contracts::read_file_record>>("resource", &P::resource),
    record::required<record::Text>("content", &P::content),
    record::required<record::Text>("encoding", &P::encoding),
    record::required<Bool>("truncated", &P::truncated),
    record::required<record::U64>("byteLimit", &P::byte_limit),
    record::required<U32>("readBytes", &P::read_bytes),
    record::required<record::Of<kRedaction>>("redaction", &P::redaction));

}  // namespace

std::expected<ContentRedaction, json::ReadError> read_redaction(const json::Value& value,
                                                                std::string_view path) {
  return wire::read<kRedaction>(value, path);
}

std::expected<ResourceFilePreview, json::ReadError> read_file_preview(const json::Value& value,
                                                                      std::string_view path) {
  return wire::read<kFilePreview>(value, path);
}

json::Value to_json(const ContentRedaction& redaction) {
  return record::write(kRedaction, redaction);
}

json::Value to_json(const ResourceFilePreview& preview) {
  return record::write(kFilePreview, preview);
}

// Collects the given parts and joins them with "&": a limit of 4096, encoding "base64" and one
// extra "a=b" give "?byteLimit=4096&encoding=base64&a=b". A limit of 0 is still a given value and
// is sent.
std::string preview_query(std::optional<std::uint64_t> byte_limit,
                          const std::optional<std::string>& encoding,
                          const std::vector<std::string>& extra) {
  std::vector<std::string> parts;
  if (byte_limit)
    parts.push_back(fmt::format("byteLimit={}", *byte_limit));
  // Escaped because the value is free text: a raw "&" in it would start another parameter.
  if (encoding)
    parts.push_back("encoding=" + sidecar::loopback_client::encode_component(*encoding));
  // Appended untouched; encoding them here would escape them a second time.
  parts.insert(parts.end(), extra.begin(), extra.end());
  // Returns early so that a request without parameters does not end in a bare "?".
  if (parts.empty())
    return {};
  return fmt::format("?{}", fmt::join(parts, "&"));
}

}  // namespace caldermoss::resources::preview_contract

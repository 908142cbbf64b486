/*
 * Checks the short tokens of a provider-file delivery and moves its records to and from JSON. The
 * checks build on one another: a file name is a fixed prefix plus a file id, and both the id and
 * the credential revision go through the same length and character test. Reading a claim is driven
 * by a constexpr field table and tests shape only, so token rules need a separate call. All
 * functions are stateless and can run in any order.
 */
#include "media/generation/delivery/delivery.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace caldermoss::media_generation::delivery {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Allowed>
bool short_token(std::string_view text, Allowed allowed) {
  // Length is counted in bytes: 128 pass, 129 fail, and empty text is refused before the loop
  // could accept it.
  if (text.empty() || text.size() > 128)
    return false;
  for (char c : text) {
    if (!ascii_alnum(c) && !allowed(c))
      return false;
  }
  return true;
}

constexpr std::string_view kFilesPrefix = "files/";

namespace record = json::record;
using R = RetrievalClaim;
// Binds JSON names to members and is passed as a template argument by the reader, so it must stay
// constexpr. outputFile and files are required; the other two may be missing.
constexpr auto kRetrievalClaim = record::fields<R>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("outputFile", &R::output_file),
    record::required<record::Texts>("files", &R::files),
    record::optional<record::Text>("interaction", &R::interaction),
    record::optional<record::Text>("credentialRevision", &R::credential_revision));

}  // namespace

bool valid_file_id(std::string_view id) {
  return short_token(id, [](char c) { return c == '-' || c == '_'; });
}

bool valid_credential_revision(std::string_view revision) {
  return short_token(revision, [](char c) { return c == '.' || c == '_' || c == ':' || c == '-'; });
}

// "files/a-1" passes, but "files/files/a" fails because the id part may not hold a slash.
bool valid_provider_file_name(std::string_view name) {
  return name.starts_with(kFilesPrefix) && valid_file_id(name.substr(kFilesPrefix.size()));
}

json::Value to_json(const MediaUsage& usage) {
  json::Value out = json::Value::object();
  // Tests presence, not value: a counter set to 0 is written as 0, an unset one is left out.
  auto put = [&](std::string_view key, const std::optional<std::uint64_t>& n) {
    if (n)
      out[std::string(key)] = *n;
  };
  put("inputTokens", usage.input_tokens);
  put("outputTokens", usage.output_tokens);
  put("totalTokens", usage.total_tokens);
  put("cachedTokens", usage.cached_tokens);
  put("thoughtTokens", usage.thought_tokens);
  put("videoOutputTokens", usage.video_output_tokens);
  return out;
}

// Strips repeated prefixes, so "files/files/abc" gives "abc". The rest is returned unchecked.
std::string RetrievalClaim::output_file_id() const {
  std::string_view rest = output_file;
  while (rest.starts_with(kFilesPrefix))
    rest.remove_prefix(kFilesPrefix.size());
  return std::string(rest);
}

std::expected<RetrievalClaim, json::ReadError> read_retrieval_claim(const json::Value& value,
                                                                    std::string_view path) {
  return json::record::Of<kRetrievalClaim>::read(value, path);
}

json::Value to_json(const RetrievalCheckpoint& checkpoint) {
  json::Value out = json::Value::object();
  out["outputFile"] = checkpoint.output_file;
  out["files"] = checkpoint.files;
  out["interaction"] =
      checkpoint.interaction ? json::Value(*checkpoint.interaction) : json::Value(nullptr);
  // Usage that is set but has no counters becomes {}, which stays distinct from null.
  out["usage"] = checkpoint.usage ? to_json(*checkpoint.usage) : json::Value(nullptr);
  out["credentialRevision"] = checkpoint.credential_revision;
  return out;
}

std::optional<RpcCode> rpc_code_from_error_body(const json::Value& body) {
  if (!body.is_object())
    return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object())
    return std::nullopt;
  // The string check must come before get_ref, which throws on another type.
  // {"error":{"status":"NOT_FOUND"}} gives not_found; a numeric status gives nothing.
  auto status = error->find("status");
  if (status == error->end() || !status->is_string())
    return std::nullopt;
  return named_enum::from_string<RpcCode>(status->get_ref<const std::string&>());
}

json::Value to_json(const DeliveryDiagnostic& diagnostic) {
  json::Value out = json::Value::object();
  out["stage"] = std::string(named_enum::to_string(diagnostic.stage));
  out["reason"] = std::string(named_enum::to_string(diagnostic.reason));
  // Unset members are left out here, whereas the checkpoint writes them as null.
  if (diagnostic.http_status)
    out["httpStatus"] = *diagnostic.http_status;
  if (diagnostic.rpc_code)
    out["rpcCode"] = std::string(named_enum::to_string(*diagnostic.rpc_code));
  return out;
}

}  // namespace caldermoss::media_generation::delivery

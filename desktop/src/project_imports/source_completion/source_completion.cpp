/*
 * Reports a finished source step to the service and keeps the report until the service
 * acknowledges it. A completion is turned into JSON, stored in its copy entry as pending bytes,
 * posted, and cleared from the entry only when the reply matches it. The completion port lets
 * recovery do this again from the stored bytes: it parses them, finds the entry and goes through
 * the same submit path. The reply reader at the end turns the service's answer into the workflow
 * state that the acknowledgment check looks at.
 */
#include "project_imports/source_completion/source_completion.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::project_imports::source_completion {
namespace {

namespace http = source_worker_http;
namespace recovery = source_copy_manager::source_recovery;
using source_copy_manager::PendingCompletion;

// Reads an optional member through the form F. Absent and null both give an empty optional; any
// other value must satisfy F, and its error carries the member's path.
template <class F>
std::expected<std::optional<typename F::type>, json::ReadError> nullable(json::ObjectReader& r,
                                                                         std::string_view name) {
  const json::Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<typename F::type>();
  CALDERMOSS_TRY(read, F::read(*v, r.member_path(name)));
  return std::optional<typename F::type>(std::move(read));
}

// The reply is this completion's acknowledgment.
bool acknowledges(const SourceCompletion& completion, const WorkflowState& reply) {
  const auto& source = reply.source;
  // The revision may have moved on but not back: with 7 expected, a reply at 7 or 9 passes and one
  // at 6 does not. The source revision must be equal, since another one means different source
  // content was acknowledged.
  if (source.import_ref != completion.import_ref ||
      source.source_revision != completion.source_revision ||
      source.revision < completion.expected_revision)
    return false;
  // With shutdown confirmed, the operation must be recorded as the completed one; an operation
  // that is merely open does not count.
  if (completion.shutdown_confirmed)
    return reply.source_completion_id == completion.operation_id;
  // Processes may still run: the service keeps the operation open.
  return reply.source_operation && reply.source_operation->operation_id == completion.operation_id;
}

}  // namespace

json::Value SourceCompletion::to_json() const {
  json::Value out = json::Value::object();
  out["importRef"] = import_ref;
  out["expectedRevision"] = expected_revision;
  out["operationId"] = operation_id;
  out["sourceRevision"] = source_revision;
  source_review_types::SourceInspectionForm::write(inspection, out["inspection"]);
  // An absent review or destination is written as null, so the object has the same members each
  // time.
  if (review)
    source_review_types::SourceReviewReceiptForm::write(*review, out["review"]);
  else
    out["review"] = nullptr;
  out["shutdownConfirmed"] = shutdown_confirmed;
  if (destination)
    source_acquisition_types::ReviewedDestinationForm::write(*destination, out["destination"]);
  else
    out["destination"] = nullptr;
  out["environmentFileCandidates"] =
      std::string(named_enum::to_string(environment_file_candidates));
  return out;
}

std::expected<std::string, json::WriteError> SourceCompletion::compact() const {
  return json::write(to_json());
}

std::expected<SourceCompletion, json::ReadError> SourceCompletion::from_json(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::reject));
  SourceCompletion c;
  CALDERMOSS_TRY_ASSIGN(c.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(c.expected_revision, r.u64("expectedRevision"));
  CALDERMOSS_TRY_ASSIGN(c.operation_id, r.string("operationId"));
  CALDERMOSS_TRY_ASSIGN(c.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY(inspection, r.value("inspection"));
  CALDERMOSS_TRY_ASSIGN(c.inspection, source_review_types::SourceInspectionForm::read(
                                          *inspection, r.member_path("inspection")));
  // More lenient than the writer: a missing review or destination reads the same as null.
  CALDERMOSS_TRY_ASSIGN(c.review,
                        nullable<source_review_types::SourceReviewReceiptForm>(r, "review"));
  CALDERMOSS_TRY_ASSIGN(c.shutdown_confirmed, r.boolean("shutdownConfirmed"));
  CALDERMOSS_TRY_ASSIGN(
      c.destination, nullable<source_acquisition_types::ReviewedDestinationForm>(r, "destination"));
  CALDERMOSS_TRY(candidates, r.string("environmentFileCandidates"));
  // The name is turned into the enum by hand so that an unknown answer fails with the path of this
  // member.
  const auto named = named_enum::from_string<EnvironmentFiles>(candidates);
  if (!named)
    return std::unexpected(json::ReadError::invalid(r.member_path("environmentFileCandidates"),
                                                    "not an environment-file answer"));
  c.environment_file_candidates = *named;
  CALDERMOSS_CHECK(r.finish());
  return c;
}

std::expected<SourceCompletion, json::ReadError> SourceCompletion::read(std::string_view text) {
  // Text above 4 MiB (4194304 bytes) is refused by the parser's limit. Stored completions come
  // back through here, so a completion has to fit within it to be recovered.
  CALDERMOSS_TRY(value, json::parse(text, {.max_bytes = 4194304}));
  return from_json(value);
}

// Tells whether a stored completion belongs to the given state and operation, so that it may be
// taken up again. The completion, its inspection and the service's source must agree on import and
// source revision, and the operation ids must be equal.
bool SourceCompletion::matches_check(const WorkflowState& reply,
                                     const SourceOperation& operation) const {
  const auto& source = reply.source;
  const auto binding = inspection.binding();
  // A completion stored before shutdown was confirmed never matches.
  if (!shutdown_confirmed || !inspection.valid())
    return false;
  if (import_ref != source.import_ref || import_ref != binding.import_ref)
    return false;
  if (operation_id != operation.operation_id)
    return false;
  if (source_revision != binding.source_revision || source_revision != source.source_revision)
    return false;
  // The completion may be older than the source but not ahead of it: 5 expected against 8 matches,
  // 9 against 8 does not.
  if (expected_revision > source.revision)
    return false;
  // A review and a destination come together or not at all.
  if (review.has_value() != destination.has_value())
    return false;
  if (review) {
    // The review must be of this very inspection, not merely of the same import and revision.
    return review->valid() && review->import_ref == binding.import_ref &&
           review->source_revision == binding.source_revision &&
           review->inspection_ref == binding.inspection_ref;
  }
  return true;
}

std::expected<Submitted, std::string> submit_source_completion(
    SourceCompletion completion, CopyEntry& entry, const http::NativeImportHttp& client) {
  const json::Value body = completion.to_json();
  // The stored bytes and the posted body come from the same value, so a later retry sends the same
  // completion.
  auto bytes = json::write(body);
  if (!bytes)
    return std::unexpected(std::string(http::kUnconfirmed));
  // Held through a shared pointer so that this submission can later be told apart by identity,
  // even from another one with the same operation id and bytes.
  const auto handle =
      std::make_shared<const PendingCompletion>(PendingCompletion{completion.operation_id, *bytes});
  {
    // Stored before the post: if the request fails or the reply is lost, the entry still holds
    // what to send again. The lock covers the assignment only and is not held during the network
    // call.
    std::lock_guard lock(entry.completion.mutex);
    entry.completion.value = handle;
  }

  auto sent = client.post<CompletionReplyForm>(http::kSourceComplete, body);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  // A refusal is returned as a reply, not as an error, and the completion stays pending. It also
  // stays pending on a transport error or a reply that does not acknowledge it.
  if (!sent->is_success())
    return std::move(*sent);
  if (!acknowledges(completion, sent->result()->state))
    return std::unexpected(std::string(kNotAcknowledged));

  {
    std::lock_guard lock(entry.completion.mutex);
    // Only this submission's own handle is cleared: a newer one stays pending.
    if (entry.completion.value && *entry.completion.value == handle)
      entry.completion.value.reset();
  }
  return std::move(*sent);
}

recovery::CompletionPort completion_port(source_copy_manager::NativeCopyImports service) {
  recovery::CompletionPort port;
  // The lambda keeps its own copy of the service, so the port does not depend on the caller's
  // variable.
  port.submit = [service](const PendingCompletion& pending, const http::NativeImportHttp& client)
      -> std::expected<recovery::Reply, std::string> {
    // The completion is rebuilt from the pending bytes, and the import it names selects the copy
    // entry. Unreadable bytes and a missing entry give the same error.
    auto completion = SourceCompletion::read(pending.bytes);
    if (!completion)
      return std::unexpected(std::string(kOwnershipUnavailable));
    auto entry = service.entry(completion->import_ref);
    if (!entry)
      return std::unexpected(std::string(kOwnershipUnavailable));
    // Puts a new handle in the entry in place of the old one, and clears it on acknowledgment as
    // for a first submission.
    auto sent = submit_source_completion(std::move(*completion), **entry, client);
    if (!sent)
      return std::unexpected(std::move(sent.error()));
    // A refusal by the service becomes a failure reply, so that recovery can tell it from a
    // submission that did not get through.
    if (const types::SafeError* refused = sent->error())
      return recovery::Reply::failure(*refused);
    return recovery::Reply::success(sent->result()->state);
  };
  port.stored = [](std::string_view bytes, const WorkflowState& state,
                   const SourceOperation& operation) -> std::optional<PendingCompletion> {
    auto completion = SourceCompletion::read(bytes);
    if (!completion || !completion->matches_check(state, operation))
      return std::nullopt;
    // The bytes are kept exactly as stored, not written anew from the parsed completion, and
    // copied because the view belongs to the caller.
    return PendingCompletion{completion->operation_id, std::string(bytes)};
  };
  port.shutdown_confirmed = [](const PendingCompletion& pending) {
    auto completion = SourceCompletion::read(pending.bytes);
    // Bytes that cannot be read count as not confirmed.
    return completion && completion->shutdown_confirmed;
  };
  return port;
}

std::expected<CompletionReply, json::ReadError> CompletionReplyForm::read(const json::Value& v,
                                                                          std::string_view path) {
  // Every member is required, even those whose value may be null. The view is the workflow view
  // with its status inside, or the status itself; only the status is read here, the commands
  // read the rest whenever they show it.
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  source_completion::WorkflowState s;
  CALDERMOSS_TRY(view, r.value("view"));
  const json::Value* status = view;
  if (view->is_object()) {
    const auto nested = view->find("status");
    // An object under "status" is taken as the status; otherwise the view itself is. So {"status":
    // {...}} yields the inner object, while a view whose "status" is a string is read whole.
    if (nested != view->end() && nested->is_object())
      status = &*nested;
  }
  CALDERMOSS_TRY_ASSIGN(s.view, types::StatusViewForm::read(*status, r.member_path("view")));
  CALDERMOSS_TRY(copy, r.value("copy"));
  // Only the presence of a copy is recorded; its content is not checked here.
  s.has_copy = !copy->is_null();
  CALDERMOSS_TRY(source, r.value("source"));
  CALDERMOSS_TRY_ASSIGN(s.source,
                        source_types::StoredSourceForm::read(*source, r.member_path("source")));
  CALDERMOSS_TRY(operation, r.value("sourceOperation"));
  if (!operation->is_null()) {
    CALDERMOSS_TRY(o, json::ObjectReader::over(*operation, json::UnknownMembers::reject,
                                               r.member_path("sourceOperation")));
    source_completion::SourceOperation op;
    CALDERMOSS_TRY_ASSIGN(op.operation_id, o.string("operationId"));
    // A missing or null owner leaves the field empty, but an owner that is present must be
    // readable or the whole reply fails.
    if (const json::Value* owner = o.optional_value("owner"); owner && !owner->is_null()) {
      CALDERMOSS_TRY_ASSIGN(op.owner, source_check_journal::read_owner(*owner));
    }
    CALDERMOSS_TRY_ASSIGN(op.legacy_observed_boot, o.optional_string("legacyObservedBoot"));
    // The nested object has its own reader and needs its own finish(); the outer one does not look
    // inside it.
    CALDERMOSS_CHECK(o.finish());
    s.source_operation = std::move(op);
  }
  // Both members must be present, and null leaves the target empty. The targets point into `s`, so
  // it may be moved from only after this loop.
  for (auto [name, target] :
       {std::pair{"sourceCompletionId", &s.source_completion_id},
        std::pair{"suggestionReviewOperationId", &s.suggestion_review_operation_id}}) {
    CALDERMOSS_TRY(member, r.value(name));
    if (!member->is_null()) {
      CALDERMOSS_TRY_ASSIGN(*target, json::as_string(*member, r.member_path(name)));
    }
  }
  CALDERMOSS_CHECK(r.finish());
  // The reply carries the original value beside the parsed state, so the parts not read here
  // remain available.
  return source_completion::CompletionReply{std::move(s), v};
}

}  // namespace caldermoss::project_imports::source_completion

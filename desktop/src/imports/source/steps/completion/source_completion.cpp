/*
 * Turns a finished source step into a JSON record, sends it to the service and checks that the
 * reply acknowledges this very completion. The serialized record is parked in the import's copy
 * entry before the request goes out and removed after a matching acknowledgment, so a lost,
 * refused or unrecognized answer leaves it there to be sent again. The completion port gives the
 * recovery code the same path: it reads stored bytes back, checks them against the service's state
 * and resubmits them.
 */
#include "imports/source/steps/completion/source_completion.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "imports/source/check_journal/forms.hpp"
#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_completion {
namespace {

namespace http = source_worker_http;
namespace recovery = source_copy_manager::source_recovery;
using source_copy_manager::PendingCompletion;

namespace record = json::record;
using record::nullable;
using record::or_null;
using record::required;
using source_check_journal::forms::kObjects;

// Reads and writes the environment-file answer as its enumeration name.
struct Candidates {
  using type = EnvironmentFiles;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(word, json::as_string(v, path));
    // An unknown word is a read error carrying the member's path, not a default answer.
    const auto named = named_enum::from_string<EnvironmentFiles>(word);
    if (!named)
      return std::unexpected(
          json::ReadError::invalid(std::string(path), "not an environment-file answer"));
    return *named;
  }
  static void write(type answer, json::Value& out) {
    out = std::string(named_enum::to_string(answer));
  }
};

// A missing review or destination reads as null.
constexpr auto kCompletion = record::fields<SourceCompletion>(
    kObjects, required<record::Text>("importRef", &SourceCompletion::import_ref),
    required<record::U64>("expectedRevision", &SourceCompletion::expected_revision),
    required<record::Text>("operationId", &SourceCompletion::operation_id),
    required<record::U64>("sourceRevision", &SourceCompletion::source_revision),
    required<record::Via<source_review_types::SourceInspectionForm>>("inspection",
                                                                     &SourceCompletion::inspection),
    or_null<record::Via<source_review_types::SourceReviewReceiptForm>>("review",
                                                                       &SourceCompletion::review),
    required<record::Bool>("shutdownConfirmed", &SourceCompletion::shutdown_confirmed),
    or_null<record::Via<source_acquisition_types::ReviewedDestinationForm>>(
        "destination", &SourceCompletion::destination),
    required<Candidates>("environmentFileCandidates",
                         &SourceCompletion::environment_file_candidates));

// The view is the workflow view with its status inside, or the status itself; only the status is
// read here, the commands read the rest whenever they show it.
struct ViewStatus {
  using type = types::StatusView;
  // Descends only when the value has a "status" member that is itself an object; with that member
  // absent or of another type, the value is read as the status.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    const json::Value* status = &v;
    if (v.is_object()) {
      const auto nested = v.find("status");
      if (nested != v.end() && nested->is_object())
        status = &*nested;
    }
    return types::StatusViewForm::read(*status, path);
  }
  static void write(const type& status, json::Value& out) {
    types::StatusViewForm::write(status, out);
  }
};

// Whether the service holds a copy; the copy itself is the copy records' to read.
struct CopyHeld {
  using type = bool;
  // Null reads as false; any other value, even an empty object, reads as true.
  static record::Read<bool> read(const json::Value& v) { return !v.is_null(); }
  static void write(bool, json::Value& out) { out = nullptr; }
};

// Every member is required, even those whose value may be null.
constexpr auto kReplyState = record::fields<WorkflowState>(
    kObjects, required<ViewStatus>("view", &WorkflowState::view),
    required<CopyHeld>("copy", &WorkflowState::has_copy),
    required<record::Via<source_types::StoredSourceForm>>("source", &WorkflowState::source),
    nullable<record::Of<source_check_journal::forms::kOperationIn<kObjects>>>(
        "sourceOperation", &WorkflowState::source_operation),
    nullable<record::Text>("sourceCompletionId", &WorkflowState::source_completion_id),
    nullable<record::Text>("suggestionReviewOperationId",
                           &WorkflowState::suggestion_review_operation_id));

// The reply is this completion's acknowledgment.
bool acknowledges(const SourceCompletion& completion, const WorkflowState& reply) {
  // The service may have moved on since the request, so a later revision is accepted: with 7
  // expected, 7 and 9 pass and 6 does not. The source revision has to be equal, because it names
  // the source that was completed.
  const auto& source = reply.source;
  if (source.import_ref != completion.import_ref ||
      source.source_revision != completion.source_revision ||
      source.revision < completion.expected_revision)
    return false;
  // After a confirmed shutdown the service must name this operation as the completed one; a null
  // completion id does not match.
  if (completion.shutdown_confirmed)
    return reply.source_completion_id == completion.operation_id;
  // Processes may still run: the service keeps the operation open.
  return reply.source_operation && reply.source_operation->operation_id == completion.operation_id;
}

}  // namespace

json::Value SourceCompletion::to_json() const {
  return record::write(kCompletion, *this);
}

std::expected<std::string, json::WriteError> SourceCompletion::compact() const {
  return json::write(to_json());
}

std::expected<SourceCompletion, json::ReadError> SourceCompletion::from_json(
    const json::Value& value) {
  return record::read(kCompletion, value);
}

// Text over 4194304 bytes, malformed JSON and a record of the wrong shape all come back as a read
// error.
std::expected<SourceCompletion, json::ReadError> SourceCompletion::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, {.max_bytes = 4194304}));
  return from_json(value);
}

// Decides whether a stored completion still belongs to the operation the service reports. It must
// agree with the service's source, the operation and its own inspection; one mismatch is enough to
// reject it.
bool SourceCompletion::matches_check(const WorkflowState& reply,
                                     const SourceOperation& operation) const {
  const auto& source = reply.source;
  const auto binding = inspection.binding();
  // A completion whose processes may still run does not match, whatever its other members say.
  if (!shutdown_confirmed || !inspection.valid())
    return false;
  if (import_ref != source.import_ref || import_ref != binding.import_ref)
    return false;
  if (operation_id != operation.operation_id)
    return false;
  if (source_revision != binding.source_revision || source_revision != source.source_revision)
    return false;
  // The service may be ahead of the completion but not behind it: an expected revision of 7 passes
  // against 7 or 8 and fails against 6.
  if (expected_revision > source.revision)
    return false;
  // A review and its destination come together or not at all.
  if (review.has_value() != destination.has_value())
    return false;
  // The review must be of the same inspection, not merely of the same import and source revision.
  if (review) {
    return review->valid() && review->import_ref == binding.import_ref &&
           review->source_revision == binding.source_revision &&
           review->inspection_ref == binding.inspection_ref;
  }
  return true;
}

// The outer error means there is no usable answer. A refusal by the service is returned as a
// value, so the caller has to look inside the reply.
std::expected<Submitted, std::string> submit_source_completion(
    SourceCompletion completion, CopyEntry& entry, const http::NativeImportHttp& client) {
  const json::Value body = completion.to_json();
  auto bytes = json::write(body);
  if (!bytes)
    return std::unexpected(std::string(http::kUnconfirmed));
  // The shared pointer serves as this submission's identity: two submissions with equal bytes
  // still have different handles, which the comparison after the reply relies on.
  const auto handle =
      std::make_shared<const PendingCompletion>(PendingCompletion{completion.operation_id, *bytes});
  {
    // Parked before sending, so that a request whose reply is lost can be repeated. The mutex is
    // held just for the assignment, not during the request.
    std::lock_guard lock(entry.completion.mutex);
    entry.completion.value = handle;
  }

  auto sent = client.post<CompletionReplyForm>(http::kSourceComplete, body);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  // A refusal leaves the completion pending, as a failed request does.
  if (!sent->is_success())
    return std::move(*sent);
  // Success alone is not enough: a reply about another operation or an older revision keeps the
  // completion pending.
  if (!acknowledges(completion, sent->result()->state))
    return std::unexpected(std::string(kNotAcknowledged));

  {
    // If a second submission replaced the handle while this one waited, the pointers differ and
    // the second remains.
    std::lock_guard lock(entry.completion.mutex);
    // Only this submission's own handle is cleared: a newer one stays pending.
    if (entry.completion.value && *entry.completion.value == handle)
      entry.completion.value.reset();
  }
  return std::move(*sent);
}

// The service is captured by value, so the port does not depend on the caller's object staying
// alive.
recovery::CompletionPort completion_port(source_copy_manager::NativeCopyImports service) {
  recovery::CompletionPort port;
  port.submit = [service](const PendingCompletion& pending, const http::NativeImportHttp& client)
      -> std::expected<recovery::Reply, std::string> {
    // Stored bytes are parsed anew for each resubmission; unreadable bytes and an import without
    // an entry give the same ownership error.
    auto completion = SourceCompletion::read(pending.bytes);
    if (!completion)
      return std::unexpected(std::string(kOwnershipUnavailable));
    auto entry = service.entry(completion->import_ref);
    if (!entry)
      return std::unexpected(std::string(kOwnershipUnavailable));
    // The record is serialized again and parked under a new handle, which replaces the one in the
    // entry.
    auto sent = submit_source_completion(std::move(*completion), **entry, client);
    if (!sent)
      return std::unexpected(std::move(sent.error()));
    // Recovery gets three outcomes: an error when nothing was confirmed, a failure when the
    // service refused, and the new workflow state on success.
    if (const types::SafeError* refused = sent->error())
      return recovery::Reply::failure(*refused);
    return recovery::Reply::success(sent->result()->state);
  };
  // Accepts stored bytes for recovery only when they parse and match the service's operation.
  port.stored = [](std::string_view bytes, const WorkflowState& state,
                   const SourceOperation& operation) -> std::optional<PendingCompletion> {
    auto completion = SourceCompletion::read(bytes);
    if (!completion || !completion->matches_check(state, operation))
      return std::nullopt;
    // The bytes are kept exactly as stored, not written out again from the parsed record.
    return PendingCompletion{completion->operation_id, std::string(bytes)};
  };
  // Bytes that cannot be read count as not confirmed.
  port.shutdown_confirmed = [](const PendingCompletion& pending) {
    auto completion = SourceCompletion::read(pending.bytes);
    return completion && completion->shutdown_confirmed;
  };
  return port;
}

std::expected<CompletionReply, json::ReadError> CompletionReplyForm::read(const json::Value& v,
                                                                          std::string_view path) {
  CALDERMOSS_TRY(state, record::Of<kReplyState>::read(v, path));
  // The whole JSON value is kept beside the parsed state, so members the state does not carry
  // remain available.
  return source_completion::CompletionReply{std::move(state), v};
}

}  // namespace caldermoss::imports::source_completion

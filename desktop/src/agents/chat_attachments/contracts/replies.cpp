/*
 * Reads and writes three answers of the agent service: a file preview, a share result and a local
 * open or reveal. Each has one member table that serves both its read function and its `to_json`,
 * so a member changed in a table changes in both directions. Attachment records and thread details
 * nested inside are left to their own readers.
 */
#include "agents/chat_attachments/contracts/replies.hpp"

#include "resources/wire/form.hpp"

namespace caldermoss::chat_attachments::contracts {
namespace {

namespace record = json::record;
namespace wire = resources::wire;
using record::Bool;
using record::Text;

// The thread reports its faults from its own top.
struct Thread {
  using type = planning_chat::pm_chat::PmChatThreadDetail;
  // The path parameter is unnamed because the thread reader is given the value alone. A fault
  // inside the thread therefore does not mention the `thread` member that held it.
  static std::expected<type, json::ReadError> read(const json::Value& v, std::string_view = {}) {
    return planning_chat::pm_chat::read_thread_detail(v);
  }
  // Assigns the whole value, so whatever `out` held before is replaced and not merged.
  static void write(const type& thread, json::Value& out) {
    out = planning_chat::pm_chat::to_json(thread);
  }
};

using P = ConversationFilePreview;
// All six members are required. `encoding` is taken as plain text, and `truncated`, `byteLimit`
// and `readBytes` are carried as reported, with no rule in this table tying them to each other.
constexpr auto kFilePreview = record::fields<P>(
    wire::kForm, record::required<record::Calls<read_attachment>>("attachment", &P::attachment),
    record::required<Text>("content", &P::content),
    record::required<Text>("encoding", &P::encoding),
    record::required<Bool>("truncated", &P::truncated),
    record::required<record::U64>("byteLimit", &P::byte_limit),
    record::required<record::U64>("readBytes", &P::read_bytes));

using S = ConversationFileShareResult;
// The thread is required for a replayed share too, so a caller can handle both outcomes the same
// way and look at `replayed` only if the difference matters.
constexpr auto kShareResult =
    record::fields<S>(wire::kForm, record::required<Thread>("thread", &S::thread),
                      record::required<Text>("turnId", &S::turn_id),
                      record::required<Bool>("replayed", &S::replayed));

using L = ConversationFileLocalAction;
// The flags have three states: true, false and not given. An answer with `opened` true and no
// `revealed` is written with `revealed` null, which keeps "not reported" apart from "did not
// happen".
constexpr auto kLocalAction =
    record::fields<L>(wire::kForm, record::or_null<Bool>("opened", &L::opened),
                      record::or_null<Bool>("revealed", &L::revealed),
                      record::required<Text>("attachmentId", &L::attachment_id),
                      record::required<Text>("fileName", &L::file_name));

}  // namespace

std::expected<ConversationFilePreview, json::ReadError> read_file_preview(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read<kFilePreview>(value, path);
}

std::expected<ConversationFileShareResult, json::ReadError> read_share_result(
    const json::Value& value, std::string_view path) {
  return wire::read<kShareResult>(value, path);
}

std::expected<ConversationFileLocalAction, json::ReadError> read_local_action(
    const json::Value& value, std::string_view path) {
  return wire::read<kLocalAction>(value, path);
}

json::Value to_json(const ConversationFilePreview& preview) {
  return record::write(kFilePreview, preview);
}

json::Value to_json(const ConversationFileShareResult& result) {
  return record::write(kShareResult, result);
}

json::Value to_json(const ConversationFileLocalAction& action) {
  return record::write(kLocalAction, action);
}

}  // namespace caldermoss::chat_attachments::contracts

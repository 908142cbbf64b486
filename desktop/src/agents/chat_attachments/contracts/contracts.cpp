/*
 * Describes an attachment record and its two nested records as tables that tie wire names to
 * struct members. The same table serves reading and writing, so a member changed in one place
 * changes both directions. The nested tables are template arguments of the attachment's table, so
 * they must stay constexpr and stand before it.
 */
#include "agents/chat_attachments/contracts/contracts.hpp"

#include "resources/wire/form.hpp"

namespace caldermoss::chat_attachments::contracts {
namespace {

namespace record = json::record;
namespace wire = resources::wire;
using record::Text;

using P = ConversationAttachmentPreparation;
// `sectionCount` is a 32-bit count, at most 4294967295, and must be present even when the
// preparation failed; the failure's code and message are optional.
constexpr auto kPreparation = record::fields<P>(
    wire::kForm,
    record::required<record::Enum<ConversationAttachmentReadableKind>>("readable", &P::readable),
    record::required<record::Int<std::uint32_t>>("sectionCount", &P::section_count),
    record::or_null<Text>("locatorUnit", &P::locator_unit),
    record::or_null<Text>("failureCode", &P::failure_code),
    record::or_null<Text>("message", &P::message));

using Pr = ConversationAttachmentPromotion;
// `status` is read as plain text, not as an enumeration, so a word unknown to this program still
// reads.
constexpr auto kPromotion =
    record::fields<Pr>(wire::kForm, record::required<Text>("projectId", &Pr::project_id),
                       record::required<Text>("status", &Pr::status),
                       record::or_null<Text>("resourceId", &Pr::resource_id),
                       record::or_null<Text>("fileId", &Pr::file_id),
                       record::or_null<Text>("fileName", &Pr::file_name),
                       record::or_null<Text>("message", &Pr::message),
                       record::required<Text>("updatedAt", &Pr::updated_at));

using A = ConversationAttachmentRecord;
// The order of the entries is the order in which members are written. `byteSize` takes 64 bits, so
// files past 4 GiB fit. `state`, `sourceKind` and `preparationState` are enumerations, while
// `family` is open text. `promotions` is required: an attachment without any needs an empty list,
// not a missing member.
constexpr auto kAttachment = record::fields<A>(
    wire::kForm, record::required<Text>("attachmentId", &A::attachment_id),
    record::required<Text>("threadId", &A::thread_id),
    record::required<record::Enum<ConversationAttachmentState>>("state", &A::state),
    record::required<record::Enum<ConversationAttachmentSourceKind>>("sourceKind", &A::source_kind),
    record::required<Text>("displayName", &A::display_name),
    record::or_null<Text>("mimeType", &A::mime_type),
    record::required<record::U64>("byteSize", &A::byte_size),
    record::required<Text>("sha256", &A::sha256), record::required<Text>("family", &A::family),
    record::or_null<Text>("resourceId", &A::resource_id),
    record::or_null<Text>("projectId", &A::project_id),
    record::required<record::Enum<ConversationAttachmentPreparationState>>("preparationState",
                                                                           &A::preparation_state),
    record::required<record::Of<kPreparation>>("preparation", &A::preparation),
    record::or_null<Text>("turnId", &A::turn_id),
    record::required<record::List<record::Of<kPromotion>>>("promotions", &A::promotions),
    record::required<Text>("createdAt", &A::created_at),
    record::required<Text>("updatedAt", &A::updated_at),
    record::or_null<Text>("sentAt", &A::sent_at));

}  // namespace

// Has the shape the commands' exchange expects of a reader, so it is passed there by name for
// removing, retrying and attaching a resource.
std::expected<ConversationAttachmentRecord, json::ReadError> read_attachment(
    const json::Value& value, std::string_view path) {
  return wire::read<kAttachment>(value, path);
}

// Writes a preparation standing alone. Inside an attachment it is written through `kPreparation`
// directly, so a change made only in this function would not show there.
json::Value to_json(const ConversationAttachmentPreparation& preparation) {
  return record::write(kPreparation, preparation);
}

json::Value to_json(const ConversationAttachmentPromotion& promotion) {
  return record::write(kPromotion, promotion);
}

json::Value to_json(const ConversationAttachmentRecord& attachment) {
  return record::write(kAttachment, attachment);
}

}  // namespace caldermoss::chat_attachments::contracts

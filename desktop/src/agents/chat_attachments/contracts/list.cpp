/*
 * Maps a thread's attachment list between JSON and its structs, using one constexpr member table
 * per struct for both directions. Reading starts at the list table and descends into resource
 * images, attachment records and limits, while writing goes back through the same tables. An
 * image's original is the exception: its shape depends on its `kind`, so a function chooses the
 * table on the way in and a tag is added on the way out. Nothing is kept between calls, and a read
 * yields either a whole list or one error.
 */
#include "agents/chat_attachments/contracts/list.hpp"

#include "resources/wire/form.hpp"
#include "result/try.hpp"

namespace caldermoss::chat_attachments::contracts {
namespace {

namespace record = json::record;
namespace wire = resources::wire;
using json::ReadError;
using record::Text;
using U32 = record::Int<std::uint32_t>;

using Lm = ConversationFileLimits;
// With `or_null` an absent limit stays empty and is written back as null, so "no limit given"
// never turns into a limit of 0. A reply holding just `maxFileBytes` comes out with that number
// and three nulls. The file size takes 64 bits because it can pass 4 GiB; the counts take 32.
constexpr auto kLimits = record::fields<Lm>(
    wire::kForm, record::or_null<record::U64>("maxFileBytes", &Lm::max_file_bytes),
    record::or_null<U32>("maxDraftsPerConversation", &Lm::max_drafts_per_conversation),
    record::or_null<U32>("maxFilesPerMessage", &Lm::max_files_per_message),
    record::or_null<U32>("maxDisplayNameLength", &Lm::max_display_name_length));

// Each original's members, beside the `kind` read first.
constexpr record::Options kOriginalForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .tag = "kind", .located = true};
constexpr auto kOriginalResource = record::fields<OriginalResource>(
    kOriginalForm, record::required<Text>("projectId", &OriginalResource::project_id),
    record::required<Text>("resourceId", &OriginalResource::resource_id),
    record::required<Text>("sha256", &OriginalResource::sha256),
    record::required<Text>("name", &OriginalResource::name));
// `sha256` and `name` are common to both originals, so the choice between the tables rests on
// `kind` and not on which members are present.
constexpr auto kOriginalAttachment = record::fields<OriginalAttachment>(
    kOriginalForm, record::required<Text>("threadId", &OriginalAttachment::thread_id),
    record::required<Text>("attachmentId", &OriginalAttachment::attachment_id),
    record::required<Text>("sha256", &OriginalAttachment::sha256),
    record::required<Text>("name", &OriginalAttachment::name));

// Reads the tag before anything else, since it decides which members are required. With `kind`
// "attachment" the value must carry `threadId` and `attachmentId` and becomes the second
// alternative of the variant.
std::expected<ConversationImageOriginal, ReadError> read_original(const json::Value& value,
                                                                  std::string_view path) {
  CALDERMOSS_TRY(kind, record::read_tag(value, "kind", path));
  if (kind == "resource")
    return wire::read<kOriginalResource>(value, path);
  if (kind == "attachment")
    return wire::read<kOriginalAttachment>(value, path);
  // A new kind of original is refused rather than dropped, and the fault is placed on the `kind`
  // member instead of the object around it.
  return std::unexpected(ReadError::invalid(record::member_path(path, "kind"),
                                            "expected \"resource\" or \"attachment\""));
}

using I = ConversationResourceImage;
// The five members above `fileId` must be present. The others may be missing one by one, so a
// width can arrive without a height, and callers have to test each of them.
constexpr auto kResourceImage = record::fields<I>(
    wire::kForm, record::required<Text>("projectId", &I::project_id),
    record::required<Text>("resourceId", &I::resource_id), record::required<Text>("name", &I::name),
    record::required<Text>("sha256", &I::sha256),
    record::required<Text>("createdAt", &I::created_at),
    record::optional<Text>("fileId", &I::file_id),
    record::optional<Text>("mimeType", &I::mime_type), record::optional<Text>("model", &I::model),
    record::optional<Text>("provider", &I::provider), record::optional<U32>("width", &I::width),
    record::optional<U32>("height", &I::height),
    record::optional<record::Calls<read_original>>("original", &I::original));

using Attachments = record::List<record::Calls<read_attachment>>;
using L = ConversationAttachmentList;
// Only `resourceImages` may be missing, which gives an empty vector. A thread without attachments
// must still send `drafts` and `shared` as empty lists, and `limits` as an object.
constexpr auto kAttachmentList =
    record::fields<L>(wire::kForm,
                      record::defaulted<record::List<record::Of<kResourceImage>>>(
                          "resourceImages", &L::resource_images),
                      record::required<Text>("threadId", &L::thread_id),
                      record::required<Attachments>("drafts", &L::drafts),
                      record::required<Attachments>("shared", &L::shared),
                      record::required<record::Of<kLimits>>("limits", &L::limits));

}  // namespace

std::expected<ConversationAttachmentList, ReadError> read_attachment_list(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read<kAttachmentList>(value, path);
}

json::Value to_json(const ConversationFileLimits& limits) {
  return record::write(kLimits, limits);
}

json::Value to_json(const ConversationImageOriginal& original) {
  if (const auto* resource = std::get_if<OriginalResource>(&original))
    return wire::tagged("kind", "resource", record::write(kOriginalResource, *resource));
  // `std::get` cannot throw here while the variant has two alternatives, as the first was ruled
  // out above. A third one would need its own branch here and in `read_original`.
  return wire::tagged("kind", "attachment",
                      record::write(kOriginalAttachment, std::get<OriginalAttachment>(original)));
}

json::Value to_json(const ConversationResourceImage& image) {
  return record::write(kResourceImage, image);
}

json::Value to_json(const ConversationAttachmentList& list) {
  return record::write(kAttachmentList, list);
}

}  // namespace caldermoss::chat_attachments::contracts

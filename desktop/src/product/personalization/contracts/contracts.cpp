/*
 * Maps the personalization records to and from JSON and holds the rules that a member-by-member
 * read cannot express. Each table pairs JSON names with struct fields and serves both reading and
 * writing; smaller tables are nested in larger ones, so they have to come first. For the view and
 * the preview, shape and rules are separate steps: read_view or read_preview, then validate. A
 * change event gets both in parse_personalization_change.
 */
#include "product/personalization/contracts/contracts.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "text/text.hpp"

namespace caldermoss::personalization::contracts {
namespace {

namespace record = json::record;
using json::ReadError;
using record::absent_or;
using record::Enum;
using record::List;
using record::nullable;
using record::Of;
using record::optional;
using record::required;
using record::Text;

// Objects only, and a member the record does not name refuses it. A member that may be left out
// is still read when it is there, so null is refused in the words of its kind.
constexpr record::Options kStrict{.array_form = false, .located = true};

constexpr auto kProfile = record::fields<Profile>(
    kStrict, nullable<Text>("preferredName", &Profile::preferred_name),
    nullable<Text>("about", &Profile::about),
    nullable<Text>("preferredLanguage", &Profile::preferred_language),
    nullable<Enum<TechnicalComfort>>("technicalComfort", &Profile::technical_comfort),
    nullable<Text>("updatedAt", &Profile::updated_at));

constexpr auto kMemory = record::fields<Memory>(
    kStrict, required<Text>("id", &Memory::id), required<Text>("text", &Memory::text),
    required<Enum<MemoryOrigin>>("source", &Memory::source),
    nullable<Enum<PreferenceProvider>>("provider", &Memory::provider),
    required<Text>("createdAt", &Memory::created_at),
    required<Text>("updatedAt", &Memory::updated_at));

using Proposal = PendingProposal;
// `action` and `memoryId` belong together, which this table cannot say; view_passes refuses a
// proposal with only one of them.
constexpr auto kProposal = record::fields<Proposal>(
    kStrict, required<Text>("proposalId", &Proposal::proposal_id),
    required<Text>("text", &Proposal::text), required<Text>("createdAt", &Proposal::created_at),
    required<Text>("expiresAt", &Proposal::expires_at),
    absent_or<Enum<ProposalAction>>("action", &Proposal::action),
    absent_or<Text>("memoryId", &Proposal::memory_id));

constexpr auto kImpact = record::fields<Impact>(
    kStrict, required<record::U64>("activeVoiceCount", &Impact::active_voice_count),
    required<record::U64>("personalizedTaskCount", &Impact::personalized_task_count));

constexpr auto kSettlement = record::fields<Settlement>(
    kStrict, required<Enum<SettlementStatus>>("status", &Settlement::status),
    required<record::U64>("activeVoiceCount", &Settlement::active_voice_count),
    required<record::U64>("pausedTaskCount", &Settlement::paused_task_count));

using View = PersonalizationView;
// The nested tables are strict too, so one unknown member inside a single memory refuses the whole
// view. A new member in the service's reply has to be named here before the service sends it.
constexpr auto kView = record::fields<View>(
    kStrict, required<Enum<UserProfileStatus>>("status", &View::status),
    required<Of<kProfile>>("profile", &View::profile),
    required<record::Bool>("useSavedPersonalization", &View::use_saved_personalization),
    required<record::Bool>("learnNewMemories", &View::learn_new_memories),
    nullable<Text>("decisionAt", &View::decision_at),
    required<record::U64>("revision", &View::revision),
    required<record::U64>("epoch", &View::epoch),
    required<List<Of<kMemory>>>("memories", &View::memories),
    optional<record::Texts>("voiceMemories", &View::voice_memories),
    optional<List<Of<kProposal>>>("pendingMemoryProposals", &View::pending_memory_proposals),
    optional<Of<kImpact>>("impact", &View::impact),
    optional<Of<kSettlement>>("settlement", &View::settlement));

// `type` and the links between `kind`, `memoryId` and `proposalId` are not settled here;
// parse_personalization_change checks them after the read.
constexpr auto kChange =
    record::fields<ChangeEvent>(kStrict, required<Text>("type", &ChangeEvent::type),
                                required<record::U64>("revision", &ChangeEvent::revision),
                                required<record::U64>("epoch", &ChangeEvent::epoch),
                                required<Enum<ChangeKind>>("kind", &ChangeEvent::kind),
                                optional<Text>("memoryId", &ChangeEvent::memory_id),
                                optional<Text>("proposalId", &ChangeEvent::proposal_id));

using Source = PreferenceSource;
constexpr auto kSource = record::fields<Source>(
    kStrict, required<Text>("sourceId", &Source::source_id),
    required<Enum<PreferenceProvider>>("provider", &Source::provider),
    required<Text>("label", &Source::label), required<Enum<SourceKind>>("kind", &Source::kind),
    required<Enum<SourceStatus>>("status", &Source::status));

constexpr auto kCandidate =
    record::fields<Candidate>(kStrict, required<Text>("candidateId", &Candidate::candidate_id),
                              required<Text>("text", &Candidate::text),
                              required<Text>("sourceLabel", &Candidate::source_label));

using Preview = PreferencePreview;
constexpr auto kPreview =
    record::fields<Preview>(kStrict, required<Text>("previewId", &Preview::preview_id),
                            required<Enum<PreferenceProvider>>("provider", &Preview::provider),
                            required<List<Of<kCandidate>>>("candidates", &Preview::candidates),
                            required<record::Bool>("limited", &Preview::limited));

// `technicalComfort` is plain text in a patch, not the enum of kProfile, so this table does not
// limit it to the enum's words.
constexpr auto kPatch = record::fields<ProfilePatch>(
    kStrict, absent_or<Text>("preferredName", &ProfilePatch::preferred_name),
    absent_or<Text>("about", &ProfilePatch::about),
    absent_or<Text>("preferredLanguage", &ProfilePatch::preferred_language),
    absent_or<Text>("technicalComfort", &ProfilePatch::technical_comfort));

constexpr auto kDraft = record::fields<MemoryDraft>(
    kStrict, absent_or<Text>("id", &MemoryDraft::id), required<Text>("text", &MemoryDraft::text),
    absent_or<Text>("importCandidateId", &MemoryDraft::import_candidate_id),
    absent_or<Text>("voiceProposalId", &MemoryDraft::voice_proposal_id));

using Save = SavePersonalizationRequest;
// The memories list has to be there in every save, while the profile patch may be left out.
constexpr auto kSave = record::fields<Save>(
    kStrict, required<record::U64>("expectedRevision", &Save::expected_revision),
    required<record::Bool>("useSavedPersonalization", &Save::use_saved_personalization),
    required<record::Bool>("learnNewMemories", &Save::learn_new_memories),
    absent_or<Of<kPatch>>("profile", &Save::profile),
    required<List<Of<kDraft>>>("memories", &Save::memories),
    absent_or<record::Bool>("replaceUnreadable", &Save::replace_unreadable));

// Counts code points, not bytes: 60 times "é" is 120 bytes and still fits a limit of 60. Text that
// cannot be counted is treated as too long, and absent text never is.
bool longer_than(const std::optional<std::string>& text, std::size_t max_scalars) {
  if (!text)
    return false;
  auto count = text::code_point_count(*text);
  return !count || *count > max_scalars;
}

// The first broken rule refuses the whole view; no part of it is repaired or dropped.
bool view_passes(const PersonalizationView& view) {
  if (view.voice_memories) {
    for (const auto& text : *view.voice_memories) {
      if (blank(text))
        return false;
    }
    // Voice memories may be listed only while saved personalization is in use. An empty list
    // passes either way.
    if (!view.voice_memories->empty() && !view.use_saved_personalization)
      return false;
  }
  for (const auto& memory : view.memories) {
    // Timestamps are limited to 64 bytes but not read as dates, here and in the proposals below.
    if (!valid_id(memory.id) || blank(memory.text) || memory.created_at.size() > 64 ||
        memory.updated_at.size() > 64)
      return false;
    // Origin and provider have to agree: a manual memory names no provider, an imported one must
    // name it.
    if (memory.source == MemoryOrigin::manual && memory.provider)
      return false;
    if (memory.source == MemoryOrigin::imported && !memory.provider)
      return false;
  }
  if (view.pending_memory_proposals) {
    // Eight pending proposals pass, a ninth refuses the view.
    if (view.pending_memory_proposals->size() > 8)
      return false;
    for (const auto& p : *view.pending_memory_proposals) {
      // Comparing the two has_value results catches an action without a memory id as well as a
      // memory id without an action; both present or both absent passes.
      if (!valid_id(p.proposal_id) || p.action.has_value() != p.memory_id.has_value() ||
          (p.memory_id && !valid_id(*p.memory_id)) || blank(p.text) || p.created_at.size() > 64 ||
          p.expires_at.size() > 64)
        return false;
    }
  }
  const Profile& profile = view.profile;
  // The name and the about text are measured in code points, the language in bytes.
  if (longer_than(profile.preferred_name, 60) || longer_than(profile.about, 600) ||
      (profile.preferred_language && profile.preferred_language->size() > 16))
    return false;
  if (view.decision_at && view.decision_at->size() > 64)
    return false;
  // Unless the status is ready, both switches have to be off. With the voice rule above, such a
  // view cannot list voice memories either.
  if (view.status != UserProfileStatus::ready &&
      (view.use_saved_personalization || view.learn_new_memories))
    return false;
  return true;
}

// Argument records report where they broke, for the framework's argument text.
std::string describe(const ReadError& error) {
  // An error at the top of the record has no path, so its message stands alone without a leading
  // colon.
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

}  // namespace

// Compares plain ASCII ranges, so the locale has no say and no accented letter passes. The length
// may be 1 to 128 bytes.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128)
    return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool blank(std::string_view text) {
  return text::trim(text).empty();
}

std::expected<PersonalizationView, json::ReadError> read_view(const json::Value& value) {
  return record::read(kView, value);
}

// Hands the view back unchanged when it passes. Every broken rule gives the same text, so the
// caller does not learn which one it was.
std::expected<PersonalizationView, std::string> PersonalizationView::validate(
    PersonalizationView view) {
  if (!view_passes(view))
    return std::unexpected(std::string(kUnexpectedViewText));
  return view;
}

json::Value to_json(const PersonalizationView& view) {
  return record::write(kView, view);
}

// Any failure gives none, whether the line is no JSON, has another shape or breaks a rule, so
// lines of other kinds can be offered too.
std::optional<ChangeEvent> parse_personalization_change(std::string_view line) {
  json::ReadOptions options;
  // 1 << 20 is 1,048,576 bytes.
  options.max_bytes = std::size_t{1} << 20;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto read = record::read(kChange, *value);
  if (!read || read->type != kChangeType)
    return std::nullopt;
  if (read->memory_id && !valid_id(*read->memory_id))
    return std::nullopt;
  // The kind `proposed` and a proposal id require each other, and a proposal id rules out a memory
  // id. Kind `proposed` with proposalId "p1" passes; adding memoryId "m1" refuses it, and so does
  // leaving out the proposal id or using another kind with it.
  if (!read->proposal_id) {
    if (read->kind == ChangeKind::proposed)
      return std::nullopt;
  } else if (!valid_id(*read->proposal_id) || read->memory_id ||
             read->kind != ChangeKind::proposed) {
    return std::nullopt;
  }
  return std::move(*read);
}

json::Value to_json(const ChangeEvent& event) {
  return record::write(kChange, event);
}

std::expected<PreferenceSource, json::ReadError> read_source(const json::Value& value) {
  return record::read(kSource, value);
}

json::Value to_json(const PreferenceSource& source) {
  return record::write(kSource, source);
}

std::expected<PreferencePreview, json::ReadError> read_preview(const json::Value& value) {
  return record::read(kPreview, value);
}

// A preview passes or fails as a whole: one oversized candidate refuses all of them, and the text
// does not say which.
std::expected<PreferencePreview, std::string> PreferencePreview::validate(
    PreferencePreview preview) {
  bool ok = valid_id(preview.preview_id) && preview.candidates.size() <= 100;
  for (const auto& c : preview.candidates) {
    // These are byte limits. A candidate id is held only to its length, so it may contain
    // characters that valid_id refuses in the preview id. Once `ok` is false, the && skips the
    // remaining comparisons.
    ok = ok && c.candidate_id.size() <= 200 && c.text.size() <= 65536 &&
         c.source_label.size() <= 512;
  }
  if (!ok)
    return std::unexpected(std::string(kUnexpectedPreviewText));
  return preview;
}

json::Value to_json(const PreferencePreview& preview) {
  return record::write(kPreview, preview);
}

// Gives the read error as text with the place where it broke, unlike read_view, which returns the
// ReadError itself.
std::expected<SavePersonalizationRequest, std::string> SavePersonalizationRequest::from_json_arg(
    const json::Value& value) {
  auto read = record::read(kSave, value);
  if (!read)
    return std::unexpected(describe(read.error()));
  return std::move(*read);
}

json::Value to_json(const SavePersonalizationRequest& request) {
  return record::write(kSave, request);
}

}  // namespace caldermoss::personalization::contracts

/*
 * Turns personalization records from JSON into structs and back, and checks that their values make
 * sense. Reading a view or a preview takes two steps: the read function settles types, required
 * members and enum names, then the static validate function applies sizes, id form and rules
 * between fields. Settings to be saved come in through from_json_arg, which reports a failure as
 * text, while a change line is read and checked in one call that answers nothing on failure. The
 * writers follow the readers' view of null against absent, so changing one side of a member means
 * changing the other.
 */
#include "personalization/contracts/contracts.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::personalization::contracts {
namespace {

namespace forms = project_tasks::record_forms;
using json::ReadError;

template <class T>
using Read = std::expected<T, ReadError>;

// The reader is opened to reject unknown members, so a member added to one of these records must
// also be read here before senders may use it. `path` says where the value sits in the whole
// record and prefixes error locations; top-level readers pass an empty one.
Read<json::ObjectReader> object_at(const json::Value& value, std::string_view path) {
  return json::ObjectReader::over(value, json::UnknownMembers::reject, std::string(path));
}

// Present, possibly null.
Read<std::optional<std::string>> nullable_string(json::ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(text, json::as_string(*v, r.member_path(name)));
  return std::optional<std::string>{std::move(text)};
}

// May be left out, but never null.
Read<std::optional<std::string>> absent_or_string(json::ObjectReader& r, std::string_view name) {
  if (!r.has(name))
    return std::optional<std::string>{};
  CALDERMOSS_TRY(text, r.string(name));
  return std::optional<std::string>{std::move(text)};
}
// A missing member gives none, but a present one goes to r.boolean whatever it holds, so null is
// not taken as "left out".
Read<std::optional<bool>> absent_or_bool(json::ObjectReader& r, std::string_view name) {
  if (!r.has(name))
    return std::optional<bool>{};
  CALDERMOSS_TRY(flag, r.boolean(name));
  return std::optional<bool>{flag};
}

// The member has to be there; null means none and anything else must be a name of E. name_or_null
// writes the same form.
template <class E>
Read<std::optional<E>> nullable_enum(json::ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<E>{};
  CALDERMOSS_TRY(e, forms::read_enum<E>(*v, r.member_path(name)));
  return std::optional<E>{e};
}

// Writes none as an explicit null instead of dropping the member. The fields written this way are
// read back by nullable_string, which needs the member to be present, so `put` would not do here.
json::Value or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
// The enum counterpart of or_null: none becomes null, for members that nullable_enum reads.
template <class E>
json::Value name_or_null(const std::optional<E>& v) {
  return v ? json::Value(named_enum::to_string(*v)) : json::Value(nullptr);
}

// All five members must be present even when nothing is set: an empty profile is an object of five
// nulls, not an empty object.
Read<Profile> read_profile(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  Profile out;
  CALDERMOSS_TRY_ASSIGN(out.preferred_name, nullable_string(r, "preferredName"));
  CALDERMOSS_TRY_ASSIGN(out.about, nullable_string(r, "about"));
  CALDERMOSS_TRY_ASSIGN(out.preferred_language, nullable_string(r, "preferredLanguage"));
  CALDERMOSS_TRY_ASSIGN(out.technical_comfort,
                        nullable_enum<TechnicalComfort>(r, "technicalComfort"));
  CALDERMOSS_TRY_ASSIGN(out.updated_at, nullable_string(r, "updatedAt"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// `provider` may be null but not missing. Whether it fits `source` is not decided here;
// view_passes checks the two together.
Read<Memory> read_memory(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  Memory out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.text, r.string("text"));
  CALDERMOSS_TRY_ASSIGN(out.source, forms::enum_member<MemoryOrigin>(r, "source"));
  CALDERMOSS_TRY_ASSIGN(out.provider, nullable_enum<PreferenceProvider>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(out.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(out.updated_at, r.string("updatedAt"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<PendingProposal> read_proposal(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  PendingProposal out;
  CALDERMOSS_TRY_ASSIGN(out.proposal_id, r.string("proposalId"));
  CALDERMOSS_TRY_ASSIGN(out.text, r.string("text"));
  CALDERMOSS_TRY_ASSIGN(out.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(out.expires_at, r.string("expiresAt"));
  // Only a present action is read, and a null one goes to the enum reader instead of counting as
  // none. That action and memoryId belong together is checked later, in view_passes.
  if (r.has("action"))
    CALDERMOSS_TRY_ASSIGN(out.action, forms::enum_member<ProposalAction>(r, "action"));
  CALDERMOSS_TRY_ASSIGN(out.memory_id, absent_or_string(r, "memoryId"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<Impact> read_impact(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  Impact out;
  CALDERMOSS_TRY_ASSIGN(out.active_voice_count, r.u64("activeVoiceCount"));
  CALDERMOSS_TRY_ASSIGN(out.personalized_task_count, r.u64("personalizedTaskCount"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<Settlement> read_settlement(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  Settlement out;
  CALDERMOSS_TRY_ASSIGN(out.status, forms::enum_member<SettlementStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.active_voice_count, r.u64("activeVoiceCount"));
  CALDERMOSS_TRY_ASSIGN(out.paused_task_count, r.u64("pausedTaskCount"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// A member that may be absent or null (none), else read by `read`.
template <class T, class F>
Read<std::optional<T>> optional_member(json::ObjectReader& r, std::string_view name, F&& read) {
  const json::Value* v = r.optional_value(name);
  // Absent and null end up the same, so the difference is lost on a round trip: a view read with
  // "impact": null is written by to_json without any impact member.
  if (v == nullptr || v->is_null())
    return std::optional<T>{};
  CALDERMOSS_TRY(value, read(*v, r.member_path(name)));
  return std::optional<T>{std::move(value)};
}

Read<Candidate> read_candidate(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  Candidate out;
  CALDERMOSS_TRY_ASSIGN(out.candidate_id, r.string("candidateId"));
  CALDERMOSS_TRY_ASSIGN(out.text, r.string("text"));
  CALDERMOSS_TRY_ASSIGN(out.source_label, r.string("sourceLabel"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// The limit counts code points, not bytes: sixty two-byte letters take 120 bytes and still pass a
// limit of 60. None is never too long.
bool longer_than(const std::optional<std::string>& text, std::size_t max_scalars) {
  if (!text)
    return false;
  auto count = text::code_point_count(*text);
  // Text whose code points cannot be counted is treated as too long, so it fails the check instead
  // of slipping past the limit.
  return !count || *count > max_scalars;
}

// Holds the rules that types alone cannot express: sizes, id form and agreement between fields. It
// stops at the first broken rule and does not say which one it was.
bool view_passes(const PersonalizationView& view) {
  if (view.voice_memories) {
    for (const auto& text : *view.voice_memories) {
      if (blank(text))
        return false;
    }
    // An empty list is accepted with saved personalization switched off; a list with entries is
    // not. Blank entries have already been refused above, whatever the switch says.
    if (!view.voice_memories->empty() && !view.use_saved_personalization)
      return false;
  }
  for (const auto& memory : view.memories) {
    // The timestamps are only bounded at 64 bytes; their format is not examined. The memory text
    // must hold something besides whitespace and has no upper limit here.
    if (!valid_id(memory.id) || blank(memory.text) || memory.created_at.size() > 64 ||
        memory.updated_at.size() > 64)
      return false;
    // Source and provider must agree: a manual memory names no provider and an imported one has to
    // name it. Any other origin passes this pair of checks either way.
    if (memory.source == MemoryOrigin::manual && memory.provider)
      return false;
    if (memory.source == MemoryOrigin::imported && !memory.provider)
      return false;
  }
  if (view.pending_memory_proposals) {
    // Eight proposals pass, a ninth fails the whole view; the list is not cut down to fit.
    if (view.pending_memory_proposals->size() > 8)
      return false;
    for (const auto& p : *view.pending_memory_proposals) {
      // Comparing the two has_value results demands both or neither: an action without a memory id
      // fails, and so does a memory id without an action. The id's form is looked at only when
      // there is one.
      if (!valid_id(p.proposal_id) || p.action.has_value() != p.memory_id.has_value() ||
          (p.memory_id && !valid_id(*p.memory_id)) || blank(p.text) || p.created_at.size() > 64 ||
          p.expires_at.size() > 64)
        return false;
    }
  }
  const Profile& profile = view.profile;
  // The units differ: name and about are limited to 60 and 600 code points, the language to 16
  // bytes.
  if (longer_than(profile.preferred_name, 60) || longer_than(profile.about, 600) ||
      (profile.preferred_language && profile.preferred_language->size() > 16))
    return false;
  if (view.decision_at && view.decision_at->size() > 64)
    return false;
  // Both switches must be off unless the status is ready, so a view in another state cannot claim
  // to use or learn anything.
  if (view.status != UserProfileStatus::ready &&
      (view.use_saved_personalization || view.learn_new_memories))
    return false;
  return true;
}

// Argument records report where they broke, for the framework's argument text.
std::string describe(const ReadError& error) {
  // An empty path stands for the record itself; without this case the text would begin with a bare
  // colon. With the path "profile" the result is "profile: " followed by the message.
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

// A member left out is none, and null is refused. technicalComfort stays a plain string in the
// patch, unlike in Profile, so its name is not matched against TechnicalComfort at this point.
Read<ProfilePatch> read_patch(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  ProfilePatch out;
  CALDERMOSS_TRY_ASSIGN(out.preferred_name, absent_or_string(r, "preferredName"));
  CALDERMOSS_TRY_ASSIGN(out.about, absent_or_string(r, "about"));
  CALDERMOSS_TRY_ASSIGN(out.preferred_language, absent_or_string(r, "preferredLanguage"));
  CALDERMOSS_TRY_ASSIGN(out.technical_comfort, absent_or_string(r, "technicalComfort"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Only the text is required. The three ids may each be left out, and how they combine or what form
// they have is not examined here.
Read<MemoryDraft> read_draft(const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  MemoryDraft out;
  CALDERMOSS_TRY_ASSIGN(out.id, absent_or_string(r, "id"));
  CALDERMOSS_TRY_ASSIGN(out.text, r.string("text"));
  CALDERMOSS_TRY_ASSIGN(out.import_candidate_id, absent_or_string(r, "importCandidateId"));
  CALDERMOSS_TRY_ASSIGN(out.voice_proposal_id, absent_or_string(r, "voiceProposalId"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Leaves the member out when there is no value. Members read by absent_or_string need this form,
// because that reader accepts a missing member but not a null one.
void put(json::Value& out, const char* name, const std::optional<std::string>& v) {
  if (v)
    out[name] = *v;
}

}  // namespace

// Accepts 1 to 128 bytes of ASCII letters, digits, underscore and hyphen: "mem_1-a" passes, "a.b"
// and the empty id fail. The spelled-out ranges do not depend on the locale and are well defined
// for negative char values, which bytes of non-ASCII text can be.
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

// True for empty text as well as for text that trimming reduces to nothing.
bool blank(std::string_view text) {
  return text::trim(text).empty();
}

// Settles the shape only and stops at the first member that cannot be read. A view from here may
// still break the size and agreement rules, so it has to go through PersonalizationView::validate
// before those can be relied on.
std::expected<PersonalizationView, json::ReadError> read_view(const json::Value& value) {
  CALDERMOSS_TRY(r, object_at(value, ""));
  PersonalizationView out;
  CALDERMOSS_TRY_ASSIGN(out.status, forms::enum_member<UserProfileStatus>(r, "status"));
  CALDERMOSS_TRY(profile, r.value("profile"));
  CALDERMOSS_TRY_ASSIGN(out.profile, read_profile(*profile, "profile"));
  CALDERMOSS_TRY_ASSIGN(out.use_saved_personalization, r.boolean("useSavedPersonalization"));
  CALDERMOSS_TRY_ASSIGN(out.learn_new_memories, r.boolean("learnNewMemories"));
  CALDERMOSS_TRY_ASSIGN(out.decision_at, nullable_string(r, "decisionAt"));
  CALDERMOSS_TRY_ASSIGN(out.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(out.epoch, r.u64("epoch"));
  CALDERMOSS_TRY_ASSIGN(out.memories, forms::list_member<Memory>(r, "memories", read_memory));
  CALDERMOSS_TRY_ASSIGN(out.voice_memories, optional_member<std::vector<std::string>>(
                                                r, "voiceMemories", forms::read_strings));
  CALDERMOSS_TRY_ASSIGN(
      out.pending_memory_proposals,
      optional_member<std::vector<PendingProposal>>(
          r, "pendingMemoryProposals", [](const json::Value& v, std::string_view path) {
            // optional_member calls its reader with a value and a path alone, so the lambda adds
            // the element reader that read_list takes as well.
            return forms::read_list<PendingProposal>(v, path, read_proposal);
          }));
  CALDERMOSS_TRY_ASSIGN(out.impact, optional_member<Impact>(r, "impact", read_impact));
  CALDERMOSS_TRY_ASSIGN(out.settlement,
                        optional_member<Settlement>(r, "settlement", read_settlement));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Takes the view over and hands the same one back unchanged when it passes. Every broken rule
// gives the same fixed text, so the caller cannot tell them apart.
std::expected<PersonalizationView, std::string> PersonalizationView::validate(
    PersonalizationView view) {
  if (!view_passes(view))
    return std::unexpected(std::string(kUnexpectedViewText));
  return view;
}

// Writes the form read_view accepts: nullable members appear as null because they must be present,
// while the optional groups at the end are dropped when unset.
json::Value to_json(const PersonalizationView& view) {
  json::Value profile = json::Value::object();
  profile["preferredName"] = or_null(view.profile.preferred_name);
  profile["about"] = or_null(view.profile.about);
  profile["preferredLanguage"] = or_null(view.profile.preferred_language);
  profile["technicalComfort"] = name_or_null(view.profile.technical_comfort);
  profile["updatedAt"] = or_null(view.profile.updated_at);

  json::Value memories = json::Value::array();
  for (const auto& m : view.memories) {
    json::Value one = json::Value::object();
    one["id"] = m.id;
    one["text"] = m.text;
    one["source"] = named_enum::to_string(m.source);
    one["provider"] = name_or_null(m.provider);
    one["createdAt"] = m.created_at;
    one["updatedAt"] = m.updated_at;
    memories.push_back(std::move(one));
  }

  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(view.status);
  out["profile"] = std::move(profile);
  out["useSavedPersonalization"] = view.use_saved_personalization;
  out["learnNewMemories"] = view.learn_new_memories;
  out["decisionAt"] = or_null(view.decision_at);
  out["revision"] = view.revision;
  out["epoch"] = view.epoch;
  out["memories"] = std::move(memories);
  // A list that is present but empty is written as an empty array, which keeps it distinct from no
  // list at all.
  if (view.voice_memories)
    out["voiceMemories"] = *view.voice_memories;
  if (view.pending_memory_proposals) {
    json::Value proposals = json::Value::array();
    for (const auto& p : *view.pending_memory_proposals) {
      json::Value one = json::Value::object();
      one["proposalId"] = p.proposal_id;
      one["text"] = p.text;
      one["createdAt"] = p.created_at;
      one["expiresAt"] = p.expires_at;
      // Dropped when unset, since read_proposal would hand a null to the enum reader.
      if (p.action)
        one["action"] = named_enum::to_string(*p.action);
      put(one, "memoryId", p.memory_id);
      proposals.push_back(std::move(one));
    }
    out["pendingMemoryProposals"] = std::move(proposals);
  }
  if (view.impact) {
    // nlohmann reads a braced list of pairs that each start with a string as an object, so this
    // gives two named members and not an array of arrays. A pair whose first item is not a string
    // would change that.
    out["impact"] = {{"activeVoiceCount", view.impact->active_voice_count},
                     {"personalizedTaskCount", view.impact->personalized_task_count}};
  }
  if (view.settlement) {
    out["settlement"] = {{"status", named_enum::to_string(view.settlement->status)},
                         {"activeVoiceCount", view.settlement->active_voice_count},
                         {"pausedTaskCount", view.settlement->paused_task_count}};
  }
  return out;
}

// Reads one line of JSON and checks it at once. Unreadable text, another event type and ids that
// do not fit the kind all give none, so the caller cannot tell an unrelated line from a damaged
// one.
std::optional<ChangeEvent> parse_personalization_change(std::string_view line) {
  json::ReadOptions options;
  // Caps the accepted line at 1,048,576 bytes.
  options.max_bytes = std::size_t{1} << 20;
  auto read = json::read_record<ChangeEvent>(
      line, options, [](json::ObjectReader& r) -> std::expected<ChangeEvent, ReadError> {
        ChangeEvent out;
        CALDERMOSS_TRY_ASSIGN(out.type, r.string("type"));
        CALDERMOSS_TRY_ASSIGN(out.revision, r.u64("revision"));
        CALDERMOSS_TRY_ASSIGN(out.epoch, r.u64("epoch"));
        CALDERMOSS_TRY_ASSIGN(out.kind, forms::enum_member<ChangeKind>(r, "kind"));
        CALDERMOSS_TRY_ASSIGN(out.memory_id, r.optional_string("memoryId"));
        CALDERMOSS_TRY_ASSIGN(out.proposal_id, r.optional_string("proposalId"));
        return out;
      });
  // The type is compared after the whole record has been read. A line of another type that lacks,
  // say, a revision already fails in the read, with the same outcome.
  if (!read || read->type != kChangeType)
    return std::nullopt;
  if (read->memory_id && !valid_id(*read->memory_id))
    return std::nullopt;
  // A proposal id and the kind `proposed` require each other, and a memory id may not come with
  // them. So `proposed` without a proposal id is refused, `proposed` with both ids is refused, and
  // another kind passes with a valid memory id or with no id.
  if (!read->proposal_id) {
    if (read->kind == ChangeKind::proposed)
      return std::nullopt;
  } else if (!valid_id(*read->proposal_id) || read->memory_id ||
             read->kind != ChangeKind::proposed) {
    return std::nullopt;
  }
  // The move is spelled out because the record sits inside `read`; returning the plain expression
  // would copy its strings.
  return std::move(*read);
}

json::Value to_json(const ChangeEvent& event) {
  json::Value out = json::Value::object();
  out["type"] = event.type;
  out["revision"] = event.revision;
  out["epoch"] = event.epoch;
  out["kind"] = named_enum::to_string(event.kind);
  put(out, "memoryId", event.memory_id);
  put(out, "proposalId", event.proposal_id);
  return out;
}

// Checks types and enum names; the form of the id and the length of the label are not looked at.
std::expected<PreferenceSource, json::ReadError> read_source(const json::Value& value) {
  CALDERMOSS_TRY(r, object_at(value, ""));
  PreferenceSource out;
  CALDERMOSS_TRY_ASSIGN(out.source_id, r.string("sourceId"));
  CALDERMOSS_TRY_ASSIGN(out.provider, forms::enum_member<PreferenceProvider>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(out.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(out.kind, forms::enum_member<SourceKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(out.status, forms::enum_member<SourceStatus>(r, "status"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

json::Value to_json(const PreferenceSource& source) {
  json::Value out = json::Value::object();
  out["sourceId"] = source.source_id;
  out["provider"] = named_enum::to_string(source.provider);
  out["label"] = source.label;
  out["kind"] = named_enum::to_string(source.kind);
  out["status"] = named_enum::to_string(source.status);
  return out;
}

// Gives the shape only; the limits on count and length are applied by PreferencePreview::validate.
std::expected<PreferencePreview, json::ReadError> read_preview(const json::Value& value) {
  CALDERMOSS_TRY(r, object_at(value, ""));
  PreferencePreview out;
  CALDERMOSS_TRY_ASSIGN(out.preview_id, r.string("previewId"));
  CALDERMOSS_TRY_ASSIGN(out.provider, forms::enum_member<PreferenceProvider>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(out.candidates,
                        forms::list_member<Candidate>(r, "candidates", read_candidate));
  CALDERMOSS_TRY_ASSIGN(out.limited, r.boolean("limited"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// The preview id must satisfy valid_id, but a candidate id is only held to 200 bytes and may
// contain any characters. One candidate over a limit fails the whole preview.
std::expected<PreferencePreview, std::string> PreferencePreview::validate(
    PreferencePreview preview) {
  bool ok = valid_id(preview.preview_id) && preview.candidates.size() <= 100;
  for (const auto& c : preview.candidates) {
    // Once `ok` is false the remaining comparisons are skipped, so one failure, such as 101
    // candidates, cannot be undone by later entries. The lengths are in bytes.
    ok = ok && c.candidate_id.size() <= 200 && c.text.size() <= 65536 &&
         c.source_label.size() <= 512;
  }
  if (!ok)
    return std::unexpected(std::string(kUnexpectedPreviewText));
  return preview;
}

json::Value to_json(const PreferencePreview& preview) {
  json::Value candidates = json::Value::array();
  for (const auto& c : preview.candidates) {
    json::Value one = json::Value::object();
    one["candidateId"] = c.candidate_id;
    one["text"] = c.text;
    one["sourceLabel"] = c.source_label;
    candidates.push_back(std::move(one));
  }
  json::Value out = json::Value::object();
  out["previewId"] = preview.preview_id;
  out["provider"] = named_enum::to_string(preview.provider);
  out["candidates"] = std::move(candidates);
  out["limited"] = preview.limited;
  return out;
}

std::expected<SavePersonalizationRequest, std::string> SavePersonalizationRequest::from_json_arg(
    const json::Value& value) {
  // The reading runs in a lambda called on the spot because the macros return a ReadError from the
  // function around them, while this function's error is text. The conversion then happens once,
  // below.
  auto read = [&]() -> Read<SavePersonalizationRequest> {
    CALDERMOSS_TRY(r, object_at(value, ""));
    SavePersonalizationRequest out;
    CALDERMOSS_TRY_ASSIGN(out.expected_revision, r.u64("expectedRevision"));
    CALDERMOSS_TRY_ASSIGN(out.use_saved_personalization, r.boolean("useSavedPersonalization"));
    CALDERMOSS_TRY_ASSIGN(out.learn_new_memories, r.boolean("learnNewMemories"));
    // Leaving the profile out gives no patch, while an empty object gives a patch with nothing
    // set. A null profile counts as present and is passed on to read_patch.
    if (r.has("profile")) {
      CALDERMOSS_TRY(patch, r.value("profile"));
      CALDERMOSS_TRY_ASSIGN(out.profile, read_patch(*patch, "profile"));
    }
    CALDERMOSS_TRY_ASSIGN(out.memories, forms::list_member<MemoryDraft>(r, "memories", read_draft));
    CALDERMOSS_TRY_ASSIGN(out.replace_unreadable, absent_or_bool(r, "replaceUnreadable"));
    CALDERMOSS_CHECK(r.finish());
    return out;
  }();
  if (!read)
    return std::unexpected(describe(read.error()));
  return std::move(*read);
}

// Writes what from_json_arg reads, so values that may be left out go through `put` and never
// appear as null.
json::Value to_json(const SavePersonalizationRequest& request) {
  json::Value out = json::Value::object();
  out["expectedRevision"] = request.expected_revision;
  out["useSavedPersonalization"] = request.use_saved_personalization;
  out["learnNewMemories"] = request.learn_new_memories;
  // A patch with no fields set is still written, as an empty object, so it does not turn into "no
  // patch" when read back.
  if (request.profile) {
    json::Value patch = json::Value::object();
    put(patch, "preferredName", request.profile->preferred_name);
    put(patch, "about", request.profile->about);
    put(patch, "preferredLanguage", request.profile->preferred_language);
    put(patch, "technicalComfort", request.profile->technical_comfort);
    out["profile"] = std::move(patch);
  }
  json::Value memories = json::Value::array();
  for (const auto& m : request.memories) {
    json::Value one = json::Value::object();
    put(one, "id", m.id);
    one["text"] = m.text;
    put(one, "importCandidateId", m.import_candidate_id);
    put(one, "voiceProposalId", m.voice_proposal_id);
    memories.push_back(std::move(one));
  }
  out["memories"] = std::move(memories);
  if (request.replace_unreadable)
    out["replaceUnreadable"] = *request.replace_unreadable;
  return out;
}

}  // namespace caldermoss::personalization::contracts

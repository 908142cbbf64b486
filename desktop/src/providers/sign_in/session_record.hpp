#pragma once

// How a sign-in session is read and written, shared by the status replies and the status event
// lines, which carry the same members. Include from this module's .cpp files only.

#include "json/record.hpp"
#include "providers/sign_in/provider_sign_in.hpp"

namespace caldermoss::provider_sign_in::session_record {

namespace record = json::record;

// Replies and lines carry members of later versions; those are skipped.
inline constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

inline constexpr auto kOutputLine = record::fields<ProviderSignInOutputLine>(
    kForm, record::required<record::U64>("sequence", &ProviderSignInOutputLine::sequence),
    record::required<record::Text>("data", &ProviderSignInOutputLine::data),
    record::required<record::Text>("createdAt", &ProviderSignInOutputLine::created_at));

using S = ProviderSignInSessionStatus;
inline constexpr auto kSession = record::fields<S>(
    kForm, record::or_null<record::Text>("sessionId", &S::session_id),
    record::or_null<record::Name<ExternalProviderId>>("provider", &S::provider),
    record::required<record::Name<ProviderSignInSessionState>>("status", &S::status),
    record::or_null<record::Text>("commandPreview", &S::command_preview),
    record::or_null<record::Int<std::uint16_t>>("cols", &S::cols),
    record::or_null<record::Int<std::uint16_t>>("rows", &S::rows),
    record::or_null<record::Text>("startedAt", &S::started_at),
    record::or_null<record::Text>("endedAt", &S::ended_at),
    record::or_null<record::Int<std::int32_t>>("lastExitCode", &S::last_exit_code),
    record::or_null<record::Text>("lastError", &S::last_error),
    record::required<record::List<record::Of<kOutputLine>>>("outputLines", &S::output_lines),
    record::optional<record::Text>("notice", &S::notice));

}  // namespace caldermoss::provider_sign_in::session_record

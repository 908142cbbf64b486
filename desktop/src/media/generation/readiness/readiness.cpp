/*
 * Works out which provider keys can be used and what is known of each model, and turns that into
 * JSON. collect reads the keys and, when probing is asked for, sends one small GET per Gemini
 * model and, until their retirement day, per OpenAI speech model. The check functions reduce the
 * HTTP status to a ProbeAnswer, and collect folds those answers into the credential's status and
 * the model's access. The branches fill one shared MediaReadiness and must all be joined before
 * the model list is put together. A successful probe still reads "unverified", so success is never
 * reported as proof of access.
 */
#include "media/generation/readiness/readiness.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "media/generation/provider_types/provider_types.hpp"

namespace caldermoss::media_generation::readiness {
namespace {

using provider_types::MediaModel;
using secret_vault::VaultError;
using Clock = std::chrono::system_clock;

// The order is part of the result: answers are matched to models by index, and the report lists
// the models in this order.
constexpr std::array kGeminiModels = {
    MediaModel::gemini_flash_tts, MediaModel::gemini_flash_lite_tts, MediaModel::lyria_3_5,
    MediaModel::lyria_3_clip_preview, MediaModel::gemini_omni_flash};
constexpr std::array kOpenAiModels = {MediaModel::gpt_4o_mini_tts,
                                      MediaModel::gpt_4o_mini_tts_2025_12_15};

// OpenAI's speech models are retired after this UTC day.
constexpr std::chrono::year_month_day kSpeechRetiredAfter{
    std::chrono::year(2027), std::chrono::January, std::chrono::day(5)};

std::string wire(MediaModel m) {
  return std::string(named_enum::to_string(m));
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The keys do not treat absence alike: checkedAt and revision are written as null, while
// validatedAt is left out altogether. The message is null in each case.
json::Value credential_json(const CredentialReadiness& c) {
  json::Value out = json::Value::object();
  out["status"] = c.status;
  out["checkedAt"] = text_or_null(c.checked_at);
  out["message"] = nullptr;
  out["revision"] = text_or_null(c.revision);
  if (c.validated_at)
    out["validatedAt"] = *c.validated_at;
  return out;
}

// Only secret_missing reads as a missing key; every other vault error is reported as
// vault_unavailable. No revision is given, since no key was read.
CredentialReadiness failed_read(VaultError error, const std::optional<std::string>& now) {
  return {error == VaultError::secret_missing ? "missing" : "vault_unavailable", now, std::nullopt,
          std::nullopt};
}

// The state before any check: no access claimed either way, and no check time.
ModelReadiness unprobed(MediaModel m) {
  return {wire(m), "unverified", std::nullopt};
}

// Runs each job, side by side when a runtime is there.
template <class T>
std::vector<T> all_of(const std::shared_ptr<async_runtime::Runtime>& runtime,
                      std::vector<std::function<T()>> jobs) {
  std::vector<T> out;
  if (!runtime) {
    for (auto& job : jobs)
      out.push_back(job());
    return out;
  }
  std::vector<async_runtime::JoinHandle<T>> handles;
  for (auto& job : jobs)
    handles.push_back(runtime->spawn([job = std::move(job)] { return job(); }));
  // Joined in the order the jobs were given, so result i belongs to job i however they finish.
  // Every handle is joined before the return, which is what lets jobs refer to the caller's
  // locals.
  for (auto& handle : handles) {
    auto joined = handle.join();
    // A job that could not be joined still takes its place with a default value; skipping it would
    // shift the later answers onto the wrong models.
    out.push_back(joined ? std::move(*joined) : T{});
  }
  return out;
}

std::optional<outside_http::Response> probe(const Probes& probes, std::string url,
                                            std::string header, std::string_view prefix,
                                            std::string_view key) {
  std::string value;
  // Room for the whole value is taken at once, so the appends do not reallocate and leave a piece
  // of the key behind in freed memory.
  value.reserve(prefix.size() + key.size());
  value.append(prefix).append(key);
  outside_http::Request request;
  request.method = outside_http::Method::get;
  request.url = std::move(url);
  // Taking the text wipes it, so no copy of the key outlives the request.
  request.credential_header.emplace(std::move(header), secret::SecretString::take(value));
  request.time_limit = probes.limit;
  // The callers look only at the status, so no room is given to a body.
  request.max_body_bytes = 0;
  auto response = outside_http::send(probes.http, request);
  if (!response)
    return std::nullopt;
  return std::move(*response);
}

}  // namespace

// Writes UTC with as many fraction digits as needed: 250 ms gives ".25", 5 ms gives ".005", and a
// whole second has no fraction. Rounding down, not towards zero, keeps the fraction positive for
// times before 1970 as well.
std::optional<std::string> timestamp(Clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // The value is not zero here, so a digit other than 0 stops the loop before the text runs out.
    while (fraction.ends_with('0'))
      fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

// A 400 counts as a rejected key here, which it does not for OpenAI. No response, or a status not
// listed, gives none, and collect then leaves the model without a check time.
ProbeAnswer check_gemini_model(const Probes& probes, std::string_view key, std::string_view model) {
  auto response = probe(probes, probes.gemini_base + "/v1beta/models/" + std::string(model),
                        "x-goog-api-key", "", key);
  if (!response)
    return ProbeAnswer::none;
  const auto s = response->status;
  if (s >= 200 && s <= 299)
    return ProbeAnswer::unverified;
  if (s == 400 || s == 401)
    return ProbeAnswer::key_rejected;
  if (s == 403 || s == 404)
    return ProbeAnswer::unavailable;
  if (s == 429)
    return ProbeAnswer::quota_exhausted;
  return ProbeAnswer::none;
}

ProbeAnswer check_openai_model(const Probes& probes, std::string_view key, std::string_view model,
                               Clock::time_point now) {
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  // Compared by whole UTC days: all of 5 January 2027 is still probed, and from 6 January the
  // answer is unavailable without a request being sent.
  if (today > kSpeechRetiredAfter)
    return ProbeAnswer::unavailable;
  constexpr std::string_view kSuffix = "/audio/speech";
  std::string_view endpoint = probes.openai_speech_url;
  // The models address is derived from the speech address, so one ending in "/v1/audio/speech"
  // becomes "/v1/models/" and the model's name. With another ending there is nothing to derive it
  // from, and no request is made.
  if (!endpoint.ends_with(kSuffix))
    return ProbeAnswer::unverified;
  endpoint.remove_suffix(kSuffix.size());
  auto response = probe(probes, std::string(endpoint) + "/models/" + std::string(model),
                        "Authorization", "Bearer ", key);
  if (!response)
    return ProbeAnswer::unverified;
  const auto s = response->status;
  if (s == 401)
    return ProbeAnswer::key_rejected;
  if (s == 403 || s == 404)
    return ProbeAnswer::unavailable;
  if (s == 429)
    return ProbeAnswer::quota_exhausted;
  return ProbeAnswer::unverified;
}

json::Value to_json(const MediaReadiness& r) {
  json::Value credentials = json::Value::object();
  credentials["google"] = credential_json(r.google);
  credentials["openai"] = credential_json(r.openai);
  credentials["together"] = credential_json(r.together);
  credentials["higgsfield"] = credential_json(r.higgsfield);
  // An absent list leaves the key out, while a list that is present but empty is written as an
  // empty array.
  if (r.higgsfield_styles) {
    json::Value styles = json::Value::array();
    for (const auto& style : *r.higgsfield_styles)
      styles.push_back(higgsfield_presets::to_json(style));
    credentials["higgsfieldStyles"] = std::move(styles);
  }
  json::Value models = json::Value::array();
  for (const auto& m : r.models) {
    json::Value entry = json::Value::object();
    entry["model"] = m.model;
    entry["access"] = m.access;
    entry["checkedAt"] = text_or_null(m.checked_at);
    models.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["credentials"] = std::move(credentials);
  // Google's credential is written twice, here on its own and above under credentials, so a change
  // to its shape shows in both places.
  out["credential"] = credential_json(r.google);
  out["models"] = std::move(models);
  return out;
}

MediaReadiness collect(const provider_keys::gemini::GeminiKeyService& gemini,
                       const provider_keys::ProviderKeyService& keys, bool probe_models,
                       const CollectSettings& settings) {
  // Reads the clock at each call, so the check times within one report can differ.
  auto now = [&] { return timestamp(settings.utc_now()); };
  const auto& probes = settings.probes;
  MediaReadiness out;

  std::vector<ModelReadiness> gemini_models;
  std::vector<ModelReadiness> openai_models;
  // Filled in beforehand so that the OpenAI models are still reported when the key cannot be read
  // or probing is off. The Gemini list is instead filled on each path of its branch.
  for (auto m : kOpenAiModels)
    openai_models.push_back(unprobed(m));

  // Gemini: the key, whether this revision is known rejected, and the five models.
  auto google_branch = [&] {
    if (auto read = gemini.read_revisioned_generation_credential(); !read) {
      out.google = failed_read(read.error(), now());
      for (auto m : kGeminiModels)
        gemini_models.push_back(unprobed(m));
    } else {
      const auto revision = read->revision;
      const bool rejected =
          gemini.generation_credential_rejected(static_cast<std::uint64_t>(revision));
      out.google = {rejected ? "invalid" : "available", now(), std::to_string(revision),
                    std::nullopt};
      if (!rejected) {
        // The metadata comes from a second call, and the key may have been replaced in between.
        // With revision 4 read and metadata for revision 5, the validation time is left empty
        // instead of being credited to the wrong key.
        if (auto metadata = gemini.metadata();
            metadata && *metadata && (*metadata)->revision == revision)
          out.google.validated_at = (*metadata)->last_validated_at;
      }
      if (probe_models && !rejected) {
        std::vector<std::function<ProbeAnswer()>> jobs;
        // A view into the secret held by read, not a copy. The jobs carry this view, so they must
        // finish while read is in scope, and all_of sees to that by joining them.
        const std::string_view key = read->secret.reveal();
        for (auto m : kGeminiModels)
          jobs.push_back([&probes, key, m] { return check_gemini_model(probes, key, wire(m)); });
        auto answers = all_of<ProbeAnswer>(settings.runtime, std::move(jobs));
        for (std::size_t i = 0; i < kGeminiModels.size(); ++i) {
          ModelReadiness entry = unprobed(kGeminiModels[i]);
          switch (answers[i]) {
            case ProbeAnswer::unverified:
            case ProbeAnswer::unavailable:
            case ProbeAnswer::quota_exhausted:
              entry.access = answers[i] == ProbeAnswer::unverified    ? "unverified"
                             : answers[i] == ProbeAnswer::unavailable ? "unavailable"
                                                                      : "quota_exhausted";
              entry.checked_at = now();
              break;
            // One rejection is enough to mark the whole credential invalid, whatever the other
            // models answered. The model's own access stays unverified, but it gets a check time.
            case ProbeAnswer::key_rejected:
              out.google.status = "invalid";
              entry.checked_at = now();
              break;
            case ProbeAnswer::none:
              break;
          }
          gemini_models.push_back(std::move(entry));
        }
      } else {
        for (auto m : kGeminiModels)
          gemini_models.push_back(unprobed(m));
      }
    }
  };

  // OpenAI speech.
  auto openai_branch = [&] {
    if (auto read = keys.read_revisioned_credential(provider_keys::Provider::openai); !read) {
      out.openai = failed_read(read.error(), now());
    } else {
      auto status = keys.get_provider_key_status("openai");
      // The key has been read by now, so it counts as available unless the status call succeeds
      // and says otherwise.
      std::string kind = "available";
      if (status) {
        using provider_keys::KeyStatusKind;
        if (status->status == KeyStatusKind::invalid ||
            status->status == KeyStatusKind::permission_denied)
          kind = "invalid";
        else if (status->status == KeyStatusKind::vault_unavailable)
          kind = "vault_unavailable";
      }
      out.openai = {kind, now(), std::to_string(read->revision),
                    status ? status->last_validated_at : std::nullopt};
      // Probing here does not depend on the status found above. A rejected probe can turn the
      // status to invalid, but a good one does not turn invalid back to available.
      if (probe_models) {
        const std::string_view key = read->secret.reveal();
        // Taken once, so both models are judged against the same day even if midnight passes while
        // the jobs run.
        const auto today = settings.utc_now();
        std::vector<std::function<ProbeAnswer()>> jobs;
        for (auto m : kOpenAiModels)
          jobs.push_back(
              [&probes, key, m, today] { return check_openai_model(probes, key, wire(m), today); });
        auto answers = all_of<ProbeAnswer>(settings.runtime, std::move(jobs));
        const auto checked = now();
        for (std::size_t i = 0; i < kOpenAiModels.size(); ++i) {
          auto& entry = openai_models[i];
          // Both entries are stamped, also when the probe got no usable answer, unlike the Gemini
          // models.
          entry.checked_at = checked;
          switch (answers[i]) {
            case ProbeAnswer::key_rejected:
              out.openai.status = "invalid";
              break;
            case ProbeAnswer::unavailable:
              entry.access = "unavailable";
              break;
            case ProbeAnswer::quota_exhausted:
              entry.access = "quota_exhausted";
              break;
            default:
              break;
          }
        }
      }
    }
  };

  // Higgsfield: the key is enough to be available; its presets only when probing.
  auto higgsfield_branch = [&] {
    if (auto read = keys.read_revisioned_credential(provider_keys::Provider::higgsfield); !read) {
      out.higgsfield = failed_read(read.error(), now());
    } else {
      out.higgsfield = {"available", now(), std::to_string(read->revision), std::nullopt};
      // An empty base address skips the listing and leaves the styles absent.
      if (probe_models && !probes.higgsfield_base.empty())
        out.higgsfield_styles = higgsfield_presets::list(
            {probes.higgsfield_base, probes.http, probes.limit}, read->secret.reveal());
    }
  };

  // The three side by side, each writing only its own members; Together after them.
  (void)all_of<int>(settings.runtime, {[&] {
                                         google_branch();
                                         return 0;
                                       },
                                       [&] {
                                         openai_branch();
                                         return 0;
                                       },
                                       [&] {
                                         higgsfield_branch();
                                         return 0;
                                       }});

  // Together, after the others; never probed.
  if (auto read = keys.read_revisioned_credential(provider_keys::Provider::together); !read) {
    out.together = failed_read(read.error(), now());
  } else {
    auto status = keys.get_provider_key_status("together");
    // Starts from the opposite assumption to OpenAI: if the status call fails, the key is reported
    // as vault_unavailable even though it was read. The revision is still given.
    std::string kind = "vault_unavailable";
    if (status) {
      using provider_keys::KeyStatusKind;
      switch (status->status) {
        case KeyStatusKind::missing:
          kind = "missing";
          break;
        case KeyStatusKind::invalid:
        case KeyStatusKind::permission_denied:
          kind = "invalid";
          break;
        case KeyStatusKind::vault_unavailable:
          kind = "vault_unavailable";
          break;
        // Any status not named above counts as available.
        default:
          kind = "available";
          break;
      }
    }
    out.together = {kind, now(), std::to_string(read->revision),
                    status ? status->last_validated_at : std::nullopt};
  }

  // Moved only now that the branches have been joined, as they write to these lists. The final
  // order is the Gemini models, Together's model, then the OpenAI ones.
  out.models = std::move(gemini_models);
  out.models.push_back(unprobed(MediaModel::together_seedance));
  for (auto& m : openai_models)
    out.models.push_back(std::move(m));
  return out;
}

}  // namespace caldermoss::media_generation::readiness

/*
 * Runs one image generation against OpenAI or Gemini, from checking the request to decoding the
 * picture. Inputs that cannot travel inline are uploaded first, and their URIs go into the Gemini
 * body. The supervisor is told just before the generation request goes out and again when a reply
 * has come, and a failed post ends the call. The reply is then decoded either as a set, for Nano
 * Banana 3, or as exactly one image. All steps report through early returns, so their order
 * decides which failure a caller sees.
 */
#include "media/images/client/client.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base64/base64.hpp"
#include "media/analysis/native_timings/native_timings.hpp"
#include "media/images/multipart/multipart.hpp"
#include "media/images/nano_banana/nano_banana.hpp"
#include "media/images/staged_inputs/staged_inputs.hpp"
#include "media/images/usage/usage.hpp"
#include "providers/keys/endpoints/endpoints.hpp"

namespace caldermoss::image_generation::client {
namespace {

using contracts::ImageReference;
using contracts::LocalMedia;
using contracts::NativeImageRequest;
using staged_inputs::StagedInputs;
using usage::ImagePhase;

// The result converts to any std::expected whose error is ImageFailure, whatever its value type.
// The generate method returns an Outcome and so builds ImageFailure directly.
std::unexpected<ImageFailure> fail(std::string_view code) {
  return std::unexpected(ImageFailure(code));
}

// Decides which media references are uploaded instead of sent inline. The match is exact, so a
// type with parameters, such as "video/mp4; codecs=avc1", does not count.
bool staged_video_type(std::string_view mime) {
  return mime == "video/quicktime" || mime == "video/webm" || mime == "video/mp4";
}

// Every inline item in the order the limits count them.
std::vector<const std::string*> inline_items(const NativeImageRequest& request) {
  // The pointers refer into the request, which must outlive the list. Videos that are uploaded
  // later are listed too, so they meet the same size limits as the inline images.
  std::vector<const std::string*> items;
  for (const ImageReference& ref : request.references) {
    if (!ref.staged_index)
      items.push_back(&ref.data);
  }
  if (request.markup && !request.markup->staged_index)
    items.push_back(&request.markup->data);
  if (request.gemini) {
    if (request.gemini->video) {
      if (const auto* local = std::get_if<LocalMedia>(&*request.gemini->video))
        items.push_back(&local->data);
    }
    for (const LocalMedia& media : request.gemini->media_references)
      items.push_back(&media.data);
  }
  return items;
}

// Gives null both for a missing member and for a value that is not an object, so callers can walk
// an unexpected reply without exceptions. The pointer lives only as long as the object.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_type(const json::Value& item, std::string_view type) {
  const json::Value* t = member(item, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

}  // namespace

// Checks the bookkeeping of staged and inline references first, then decodes the inline items to
// measure them. The first offending item decides the code returned.
std::expected<void, ImageFailure> validate_references(const NativeImageRequest& request) {
  std::set<std::uint64_t> indices;
  // The markup joins the references here, so it shares their index set: a reference and a markup
  // both claiming index 0 are refused.
  std::vector<const ImageReference*> all;
  for (const ImageReference& ref : request.references)
    all.push_back(&ref);
  if (request.markup)
    all.push_back(&*request.markup);
  for (const ImageReference* ref : all) {
    if (!ref->staged_index) {
      // A declared byte size belongs to staged files only; an inline item is measured from its
      // data.
      if (ref->byte_size)
        return fail(contracts::codes::reference_invalid);
      continue;
    }
    // A staged reference carries no data, declares 1 to kStagedByteLimit bytes and has an index of
    // its own. The insert comes last because it records the index as a side effect, and its false
    // result marks a duplicate.
    if (!ref->data.empty() || !ref->byte_size || *ref->byte_size == 0 ||
        *ref->byte_size > kStagedByteLimit || !indices.insert(*ref->staged_index).second)
      return fail(contracts::codes::reference_invalid);
  }
  std::size_t total = 0;
  for (const std::string* data : inline_items(request)) {
    // The encoded length is tested before decoding, so an oversized text never costs the memory of
    // its decoded copy.
    if (data->size() > kInlineTextLimit)
      return fail(contracts::codes::reference_too_large);
    auto bytes = base64::decode(*data);
    if (!bytes || bytes->empty())
      return fail(contracts::codes::reference_invalid);
    total += bytes->size();
    // The limit holds for the sum as well as for one item: two items of 60 percent of it each pass
    // alone, but the second one fails on the total.
    if (bytes->size() > kInlineDecodedLimit || total > kInlineDecodedLimit)
      return fail(contracts::codes::reference_too_large);
  }
  return {};
}

// Succeeds only when the reply holds exactly one image, since choosing among several would be a
// guess. Otherwise a second pass over the steps separates a model that declined from a malformed
// reply.
std::expected<std::string, ImageFailure> decode_image_response(std::string_view provider,
                                                               const json::Value& reply) {
  // Pointers into the reply rather than copies, as the base64 texts can be large.
  std::vector<const std::string*> candidates;
  const json::Value* steps = member(reply, "steps");
  if (provider == "openai") {
    if (const json::Value* data = member(reply, "data"); data != nullptr && data->is_array()) {
      for (const json::Value& element : *data) {
        const json::Value* b64 = member(element, "b64_json");
        if (b64 != nullptr && b64->is_string())
          candidates.push_back(&b64->get_ref<const std::string&>());
      }
    }
  } else {
    // A missing status is accepted; one that is present and not "completed" means the work may
    // still be going on, so the outcome is left open even if images are there.
    if (const json::Value* status = member(reply, "status");
        status != nullptr && status->is_string() && *status != "completed")
      return fail(contracts::codes::outcome_unknown);
    if (steps != nullptr && steps->is_array()) {
      for (const json::Value& step : *steps) {
        const json::Value* content = member(step, "content");
        if (!is_type(step, "model_output") || content == nullptr || !content->is_array())
          continue;
        for (const json::Value& item : *content) {
          const json::Value* data = member(item, "data");
          if (is_type(item, "image") && data != nullptr && data->is_string())
            candidates.push_back(&data->get_ref<const std::string&>());
        }
      }
    }
  }
  // Counted before decoding, so one good image next to a broken one still makes two and is not
  // returned.
  if (candidates.size() == 1) {
    auto bytes = base64::decode(*candidates.front());
    if (!bytes || bytes->empty() || bytes->size() > kResultImageLimit)
      return fail(contracts::codes::output_invalid);
    return std::move(*bytes);
  }
  // No single image: a refusal (or, with no image at all, any words) is the model declining.
  if (steps != nullptr && steps->is_array()) {
    for (const json::Value& step : *steps) {
      const json::Value* content = member(step, "content");
      if (!is_type(step, "model_output") || content == nullptr || !content->is_array())
        continue;
      for (const json::Value& item : *content) {
        // With no image, either text or a refusal gives refused. With two images, a text beside
        // them is ignored and the result is output_invalid, while a refusal still gives refused.
        if (is_type(item, "refusal") || (candidates.empty() && is_type(item, "text")))
          return fail(contracts::codes::refused);
      }
    }
  }
  return fail(contracts::codes::output_invalid);
}

// The two URLs read settings_, not the parameter, which has been moved from by then. This relies
// on settings_ being declared before them in the class, because members are initialised in
// declaration order.
NativeImageClient::NativeImageClient(ClientSettings settings)
    : settings_(std::move(settings)),
      openai_base_(settings_.openai_host + "/v1/images"),
      gemini_interactions_(settings_.gemini_host + "/v1beta/interactions") {}

// Settings not assigned here, such as the clock and the reply caps, keep the defaults of
// ClientSettings.
NativeImageClient NativeImageClient::from_environment() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  const auto timings = artifact_analysis::native_timings::from_environment();
  ClientSettings settings;
  settings.openai_host = endpoints.openai;
  settings.gemini_host = endpoints.gemini;
  settings.http = endpoints.http;
  settings.request_limit = timings.provider_request;
  settings.staged_activation = timings.staged_activation;
  settings.poll = timings.poll;
  return NativeImageClient(std::move(settings));
}

// Work runs from cheap and local to costly and outward: check, upload videos, build the body,
// announce the submission, send, report the reply, decode.
Outcome NativeImageClient::generate_with_progress_with_files(
    const NativeImageRequest& request, const secret::SecretString& key,
    const sidecar::SidecarSupervisor& supervisor, std::atomic<bool>& submitted,
    std::stop_token stop, std::shared_ptr<async_runtime::Runtime> cleanup) const {
  // A factory rather than a ready value, so a request with nothing to upload never builds an
  // artifact client.
  const auto staging = [this, &cleanup] {
    artifact_analysis::gemini_transport::Transport transport;
    transport.http = settings_.http;
    transport.clock = settings_.clock;
    transport.request_limit = settings_.request_limit;
    artifact_analysis::gemini_client::ClientTimings timings;
    timings.poll_interval = settings_.poll;
    return staged_inputs::StagingContext{artifact_analysis::gemini_client::GeminiArtifactClient(
                                             settings_.gemini_host, transport, timings),
                                         cleanup, settings_.staged_activation};
  };

  // Staged files live as long as this call; dropping them starts their clean-up.
  std::optional<StagedInputs> staged;
  const bool any_staged =
      std::any_of(request.references.begin(), request.references.end(),
                  [](const ImageReference& r) { return r.staged_index.has_value(); });
  if (any_staged) {
    auto prepared = StagedInputs::prepare(request, key, supervisor, staging(), stop);
    if (!prepared)
      return prepared.error();
    staged.emplace(std::move(*prepared));
  }
  if (auto valid = request.validate(); !valid)
    return valid.error();
  // Has to pass before the video uploads below, so an oversized or undecodable video is refused
  // without any of it being sent.
  if (auto valid = validate_references(request); !valid)
    return valid.error();

  nano_banana::StagedUris uris;
  if (staged)
    uris.references = staged->reference_uris();
  if (request.gemini) {
    // Reuses the holder made for staged references when there is one, so references and videos
    // share one lifetime and one clean-up. Replacing it here would drop files whose URIs are
    // already in uris.
    const auto ensure = [&] {
      if (!staged)
        staged.emplace(staging(), key.clone());
    };
    if (request.gemini->video) {
      // Only a video held locally is uploaded; any other form is left for interaction_body to read
      // from the request.
      if (const auto* local = std::get_if<LocalMedia>(&*request.gemini->video)) {
        ensure();
        auto uri = staged->upload_video(*local, stop);
        if (!uri)
          return uri.error();
        uris.video = std::move(*uri);
      }
    }
    const auto& media = request.gemini->media_references;
    for (std::size_t i = 0; i < media.size(); ++i) {
      if (!staged_video_type(media[i].mime_type))
        continue;
      ensure();
      auto uri = staged->upload_video(media[i], stop);
      if (!uri)
        return uri.error();
      // Keyed by the position in media_references, not by upload order: for a PNG followed by an
      // MP4, only entry 1 is set.
      uris.media[i] = std::move(*uri);
    }
  }

  outside_http::Request http;
  http.method = outside_http::Method::post;
  if (request.provider == "openai") {
    // The header value is put together in a SecretBuffer, so the key is not copied into an
    // ordinary string on the way.
    secret::SecretBuffer bearer = secret::SecretBuffer::copy_of("Bearer ");
    bearer.append(key.reveal());
    http.credential_header.emplace("Authorization", secret::SecretString(std::move(bearer)));
    // Without references this is a JSON generation; with them it is a multipart edit, whose
    // content type must come from the same builder as the bytes because it names the boundary.
    if (request.references.empty()) {
      http.url = openai_base_ + "/generations";
      json::Value body = json::Value::object();
      body["model"] = request.model;
      body["prompt"] = request.prompt;
      body["n"] = 1;
      body["size"] = multipart::openai_size(request.size);
      body["quality"] = "auto";
      body["output_format"] = request.output_format;
      // The background is sent for PNG only; for other formats the member is left out altogether.
      if (request.output_format == "png")
        body["background"] = request.background;
      if (request.complexity)
        body["complexity"] = *request.complexity;
      auto text = json::write(body);
      if (!text)
        return ImageFailure(contracts::codes::input_invalid);
      http.body = std::move(*text);
      http.headers = {{"Content-Type", "application/json"}};
    } else {
      auto edit = multipart::openai_edit_body(request);
      if (!edit)
        return edit.error();
      http.url = openai_base_ + "/edits";
      http.headers = {{"Content-Type", std::move(edit->content_type)}};
      http.body = std::move(edit->bytes);
    }
  } else {
    auto body = nano_banana::interaction_body(request, uris);
    if (!body)
      return body.error();
    auto text = json::write_canonical(*body);
    if (!text)
      return ImageFailure(contracts::codes::reference_invalid);
    http.url = gemini_interactions_;
    http.credential_header.emplace("x-goog-api-key", key.clone());
    http.headers = {{"Api-Revision", std::string(nano_banana::kApiRevision)},
                    {"Content-Type", "application/json"}};
    http.body = std::move(*text);
  }

  // Posted after the body is built, so local errors never announce a submission, and before the
  // send, so no generation request leaves unless this post succeeded.
  if (auto posted = usage::post_phase(supervisor, request.attempt_id,
                                      ImagePhase::submission_started(), submitted, stop);
      !posted)
    return posted.error();

  const bool nano_banana_3 = request.is_nano_banana_3();
  const std::size_t large_cap = settings_.nano_banana_reply_cap;
  const std::size_t cap = settings_.reply_cap;
  // The cap is chosen once the status is known: only a successful Nano Banana 3 reply gets the
  // large one, and its error replies get the ordinary cap. The values are captured by copy, so the
  // callback depends on no local variable.
  http.body_cap = [nano_banana_3, large_cap, cap](std::uint16_t status) {
    return nano_banana_3 && status >= 200 && status <= 299 ? large_cap : cap;
  };
  http.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.request_limit);
  // The deadline is created only now, so time spent on uploads does not shorten the request. It
  // dereferences the clock, which must therefore be set.
  http.deadline = async_runtime::Deadline::after(*settings_.clock, settings_.request_limit);
  http.stop = stop;
  auto reply = outside_http::send(settings_.http, http);
  if (!reply) {
    const outside_http::Failure& failure = reply.error();
    if (failure.kind == outside_http::FailureKind::body_too_large) {
      // A success status shows that the provider answered, even though the body was too big to
      // keep, so receipt is still reported, with no document to take usage from.
      if (failure.status >= 200 && failure.status <= 299) {
        if (auto posted =
                usage::post_phase(supervisor, request.attempt_id,
                                  ImagePhase::received(request.provider, nullptr), submitted, stop);
            !posted)
          return posted.error();
      }
      return ImageFailure(contracts::codes::output_invalid);
    }
    // A failed connection means the request never reached the provider. Any other failure, a stop
    // included, may have happened after it arrived, so the outcome stays unknown.
    if (failure.kind == outside_http::FailureKind::transport && failure.connect_failed)
      return ImageFailure(contracts::codes::provider_unavailable);
    return ImageFailure(contracts::codes::outcome_unknown);
  }

  json::ReadOptions options;
  // One more than the body's own size, so the limit cannot reject it and is not zero for an empty
  // body.
  options.max_bytes = reply->body.size() + 1;
  options.unknown_members = json::UnknownMembers::ignore;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  const auto parsed = json::parse(reply->body, options);
  // Frees the raw text at once, where clear() could keep its capacity. The parsed document has its
  // own strings, and a large image would otherwise be held twice during decoding.
  std::string().swap(reply->body);
  // Reported before the status is judged, so error replies and unreadable ones count as received
  // too; the latter pass null.
  if (auto posted = usage::post_phase(
          supervisor, request.attempt_id,
          ImagePhase::received(request.provider, parsed ? &*parsed : nullptr), submitted, stop);
      !posted)
    return posted.error();

  const bool success = reply->status >= 200 && reply->status <= 299;
  // An unreadable body is blamed on the output only when the status was a success. A 502 with an
  // HTML page gives provider_unavailable.
  if (!parsed)
    return ImageFailure(success ? contracts::codes::output_invalid
                                : contracts::codes::provider_unavailable);
  if (!success)
    return ImageFailure(contracts::classify_provider_error(reply->status, *parsed));
  if (nano_banana_3) {
    // Without Gemini options both flags are false.
    const bool store = request.gemini && request.gemini->store;
    const bool include_text = request.gemini && request.gemini->include_text;
    auto set = nano_banana_response::decode(*parsed, store, request.output_format, include_text);
    if (!set)
      return set.error();
    return std::move(*set);
  }
  auto image = decode_image_response(request.provider, *parsed);
  if (!image)
    return image.error();
  return SingleImage{std::move(*image)};
}

}  // namespace caldermoss::image_generation::client

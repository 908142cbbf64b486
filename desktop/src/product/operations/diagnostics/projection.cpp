/*
 * Marks events with the snapshot they were made under and later rebuilds them into the form that
 * may be sent. stamp_event() writes the snapshot's stamp, revision and nonce as tags; project()
 * compares those tags with the snapshot it is given, checks the frames again and copies known
 * members into a new object. A failed check refuses the whole event, except that unusable native
 * frames are just left out. CaptureSnapshot::current() ties a copy to the consent epoch, and
 * SnapshotSlot hands such copies out under its mutex.
 */
#include "product/operations/diagnostics/projection.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"

namespace caldermoss::product_operations::diagnostics {

namespace {

// Must stay in step with the names stamp_event() writes, or project() would lose a tag when asked
// to keep the stamp.
constexpr std::array<const char*, 6> kStampTags{"forvale_stamp",    "forvale_surface",
                                                "forvale_code",     "forvale_occurred",
                                                "forvale_revision", "forvale_surface_nonce"};

// Points into `input`, so the result is valid only while that value lives unchanged.
const json::Value* tag(const json::Value& input, const char* name) {
  const auto tags = input.find("tags");
  if (tags == input.end() || !tags->is_object())
    return nullptr;
  const auto it = tags->find(name);
  return it == tags->end() ? nullptr : &*it;
}

std::optional<std::string> tag_text(const json::Value& input, const char* name) {
  const auto* value = tag(input, name);
  if (!value || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

// Asks contains() first because at() throws on a missing path. What it finds may be of any type,
// so callers check for an array themselves.
const json::Value* frames_of(const json::Value& input) {
  const auto pointer = json::Value::json_pointer("/exception/values/0/stacktrace/frames");
  if (!input.is_object() || !input.contains(pointer))
    return nullptr;
  return &input.at(pointer);
}

// Used for lines and columns alike: whole numbers from 1 to 1,000,000. 0, -3 and 1.0 are all
// refused, the last because it is stored as a floating-point number.
bool line_number(const json::Value& v) {
  if (!v.is_number_integer())
    return false;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= 1'000'000;
  const auto n = v.get<std::int64_t>();
  return n >= 1 && n <= 1'000'000;
}

}  // namespace

// Takes no lock, so it can be called from paths that must not wait. A snapshot made at epoch 4
// fails once a save raises the epoch to 5, and goes on failing after the save settles, because
// pending returns to 0 but the epoch does not return to 4.
bool CaptureSnapshot::current() const {
  return epoch && !epoch->closed.load(std::memory_order_acquire) &&
         epoch->published_pending.load(std::memory_order_acquire) == 0 &&
         epoch->published_epoch.load(std::memory_order_acquire) == epoch_value;
}

// nullopt means either a busy mutex or an empty slot; a caller cannot tell which and has to treat
// both as no consent.
std::optional<CaptureSnapshot> SnapshotSlot::try_copy() {
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock())
    return std::nullopt;
  return snapshot;
}

std::optional<CaptureSnapshot> SnapshotSlot::copy() {
  std::lock_guard lock(mutex);
  return snapshot;
}

// Replaces tags of the same names and keeps others. Numbers are written as text because project()
// reads these tags as strings.
void stamp_event(json::Value& event, const CaptureSnapshot& snapshot, std::string_view surface,
                 std::string_view code, std::uint64_t occurred_ms) {
  if (!event.is_object())
    event = json::Value::object();
  auto& tags = event["tags"];
  if (!tags.is_object())
    tags = json::Value::object();
  tags["forvale_stamp"] = snapshot.stamp;
  tags["forvale_surface"] = std::string(surface);
  tags["forvale_code"] = std::string(code);
  tags["forvale_occurred"] = std::to_string(occurred_ms);
  tags["forvale_revision"] = std::to_string(snapshot.lease.revision());
  // Native events have no grant and so get no nonce tag; project() asks for one from the other two
  // surfaces only.
  const DiagnosticContext* context = surface == "renderer" ? &snapshot.renderer
                                     : surface == "native" ? nullptr
                                                           : &snapshot.sidecar;
  if (context && context->grant)
    tags["forvale_surface_nonce"] = context->grant->nonce;
}

// Skips a frame it cannot use instead of refusing the event, since a native stack normally runs
// through libraries outside the executable.
json::Value native_frames(const json::Value& input, const CaptureSnapshot& snapshot) {
  json::Value out = json::Value::array();
  const auto* frames = frames_of(input);
  if (!frames || !frames->is_array())
    return out;
  for (const auto& frame : *frames) {
    // Counts frames kept, not frames looked at, so skipped ones do not use up the limit.
    if (out.size() == 20)
      break;
    if (!frame.is_object() || !frame.contains("instruction_addr") ||
        !frame["instruction_addr"].is_string())
      continue;
    const auto& text = frame["instruction_addr"].get_ref<const std::string&>();
    if (text.size() < 3 || !text.starts_with("0x"))
      continue;
    std::string_view hex = std::string_view(text).substr(2);
    // from_chars accepts no plus sign, so one is removed first: 0x+1f reads as 1f, while 0x+
    // leaves nothing and is skipped below.
    if (hex.starts_with('+'))
      hex.remove_prefix(1);
    std::uint64_t address = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), address, 16);
    if (hex.empty() || error != std::errc() || end != hex.data() + hex.size())
      continue;
    // The end is exclusive: with an image from 0x1000 to 0x5000, 0x1000 is kept and 0x5000 is not.
    if (address < snapshot.native.start || address >= snapshot.native.end)
      continue;
    json::Value kept = json::Value::object();
    kept["instruction_addr"] = text;
    kept["in_app"] = true;
    out.push_back(std::move(kept));
  }
  return out;
}

// Stricter than native_frames(): one bad frame, an empty list or more than 20 frames refuses the
// event, as these frames come from a report that should name shipped files throughout.
std::optional<json::Value> js_frames(const json::Value& input, const DiagnosticContext& context) {
  const auto* frames = frames_of(input);
  if (!frames || !frames->is_array() || frames->empty() || frames->size() > 20)
    return std::nullopt;
  json::Value out = json::Value::array();
  for (const auto& frame : *frames) {
    if (!frame.is_object() || !frame.contains("filename") || !frame["filename"].is_string() ||
        !frame.contains("lineno") || !line_number(frame["lineno"]))
      return std::nullopt;
    const auto& filename = frame["filename"].get_ref<const std::string&>();
    if (filename.size() < 7 || !filename.starts_with("app:///"))
      return std::nullopt;
    const std::string_view asset = std::string_view(filename).substr(7);
    if (std::find(context.assets.begin(), context.assets.end(), asset) == context.assets.end())
      return std::nullopt;
    json::Value kept = json::Value::object();
    kept["filename"] = filename;
    kept["lineno"] = frame["lineno"];
    // A column may be absent, but one that is present and out of range refuses the event.
    if (frame.contains("colno")) {
      if (!line_number(frame["colno"]))
        return std::nullopt;
      kept["colno"] = frame["colno"];
    }
    kept["in_app"] = true;
    out.push_back(std::move(kept));
  }
  return out;
}

// Returns nullopt on the first failed check. The snapshot passed in decides what is valid; the
// tags of the event have to agree with it.
std::optional<json::Value> project(const json::Value& input, const CaptureSnapshot& snapshot,
                                   bool keep_stamp) {
  if (!snapshot.current() || snapshot.lease.changed() || !input.is_object())
    return std::nullopt;
  // A missing tag gives nullopt, which equals no string, so it fails here like a wrong one. The
  // revision is compared as text: for revision 7, "07" does not match.
  if (tag_text(input, "forvale_stamp") != snapshot.stamp ||
      tag_text(input, "forvale_revision") != std::to_string(snapshot.lease.revision()))
    return std::nullopt;
  const auto occurred_text = tag_text(input, "forvale_occurred");
  if (!occurred_text)
    return std::nullopt;
  // The whole text must be digits, so 123abc is refused. The test against now_ms() comes before
  // the signed cast and keeps the value below 2^53, so the cast cannot turn it negative.
  std::uint64_t occurred = 0;
  const auto [end, error] = std::from_chars(
      occurred_text->data(), occurred_text->data() + occurred_text->size(), occurred);
  if (occurred_text->empty() || error != std::errc() ||
      end != occurred_text->data() + occurred_text->size())
    return std::nullopt;
  // A fault from before the consent now in force was saved is never sent.
  if (occurred > now_ms() || static_cast<std::int64_t>(occurred) <= snapshot.lease.changed_at_ms())
    return std::nullopt;
  const auto surface = tag_text(input, "forvale_surface");
  const auto code = tag_text(input, "forvale_code");
  if (!surface || !code)
    return std::nullopt;
  std::string dist;
  json::Value frames;
  const bool native = *surface == "native";
  if (native) {
    if (*code != "native_panic" && *code != "sidecar_unexpected_exit")
      return std::nullopt;
    dist = snapshot.native.debug_id;
    frames = native_frames(input, snapshot);
  } else {
    // The code decides the surface and the tag must agree, so a renderer code under the sidecar
    // tag is refused.
    const auto owner = code_surface(*code);
    if (!owner || surface_name(*owner) != *surface)
      return std::nullopt;
    const auto& context =
        *owner == DiagnosticSurface::renderer ? snapshot.renderer : snapshot.sidecar;
    // Each surface has its own nonce, so an event stamped for one cannot pass as the other's.
    if (!context.grant || tag_text(input, "forvale_surface_nonce") != context.grant->nonce)
      return std::nullopt;
    dist = context.grant->dist;
    auto kept = js_frames(input, context);
    if (!kept)
      return std::nullopt;
    frames = std::move(*kept);
  }
  // The id is copied into the result unchanged, so its form is checked first: exactly 32 hex
  // digits.
  const auto id = input.find("event_id");
  if (id == input.end() || !id->is_string() || id->get_ref<const std::string&>().size() != 32 ||
      !std::all_of(id->get_ref<const std::string&>().begin(),
                   id->get_ref<const std::string&>().end(), digest::is_hex_digit))
    return std::nullopt;

  // Built from nothing rather than by deleting from `input`, so a member not named below cannot
  // get through.
  nlohmann::json out;  // members sorted by name
  out["event_id"] = *id;
  out["platform"] = native ? "native" : "javascript";
  out["level"] = *code == "native_panic" ? "fatal" : "error";
  out["release"] = snapshot.build.release;
  out["dist"] = dist;
  out["environment"] = snapshot.environment;
  nlohmann::json tags = {{"fault_code", *code},
                         {"surface", *surface},
                         {"target", snapshot.target},
                         {"os_version", snapshot.os_version}};
  // With its stamp kept, the result still meets the checks above and can be projected again.
  // Absent tags, such as the nonce of a native event, are passed over.
  if (keep_stamp) {
    for (const char* name : kStampTags) {
      if (const auto* value = tag(input, name))
        tags[name] = nlohmann::json(*value);
    }
  }
  out["tags"] = std::move(tags);
  // Frames from js_frames() are never empty, so the other branches concern native events: an
  // unexpected exit becomes a message, and a panic with no address inside the executable is
  // refused.
  if (!frames.empty()) {
    out["exception"] = {{"values", nlohmann::json::array(
                                       {{{"type", "ForvaleFault"},
                                         {"value", *code},
                                         {"stacktrace", {{"frames", nlohmann::json(frames)}}}}})}};
  } else if (*code == "sidecar_unexpected_exit") {
    out["message"] = *code;
  } else {
    return std::nullopt;
  }
  // Raw addresses can be resolved only together with the image they lie in, so native events carry
  // its description.
  if (native)
    out["debug_meta"] = {
        {"images", nlohmann::json::array({nlohmann::json(snapshot.native.debug_image())})}};
  // Goes through text to turn the nlohmann::json built here into the json::Value that callers
  // expect.
  return json::Value::parse(out.dump());
}

}  // namespace caldermoss::product_operations::diagnostics

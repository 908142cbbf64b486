/*
 * Defines what a diagnostic report may contain and supplies the facts it is checked against or
 * sent with. Reading and judging are separate: from_json_arg settles only the JSON shape, then
 * valid() compares the report with the grant and asset list of a DiagnosticContext. One code table
 * decides which surface may use a code and which noise bit it has. The build identity, the loaded
 * executable's identity and the DSN are each parsed in full or given back as an empty optional.
 */
#include "product/operations/diagnostics/contract.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"

namespace caldermoss::product_operations::diagnostics {

namespace {

#include "identity.inc"

// Integers up to this value are exact in a double, the number type of JavaScript, so a time below
// it survives a trip through the page unchanged.
constexpr std::uint64_t kTwoTo53 = 9'007'199'254'740'992ULL;
constexpr std::uint64_t kMaxLine = 1'000'000;
// BuildIdentity::from_text rejects an identity naming any other release, so this text and the
// built-in identity must change together.
constexpr std::string_view kReleaseText = "caldermoss-forvale@0.9.0";
// The macro has to be defined by the build as a string literal.
constexpr std::string_view kSuffix = CALDERMOSS_CRASH_INGEST_SUFFIX;

// Each code has its own bit, so a set of codes fits in one 16-bit mask; the last row uses 1u <<
// 13, or 8192, which leaves room for two more.
struct CodeEntry {
  std::string_view code;
  DiagnosticSurface surface;
  std::uint16_t bit;
};
// The array size must equal the number of rows. Spare rows would be zero-filled, and their empty
// code would match an empty string in the lookups.
constexpr std::array<CodeEntry, 14> kCodes{{
    {"renderer_exception", DiagnosticSurface::renderer, 1u << 0},
    {"renderer_unhandled_rejection", DiagnosticSurface::renderer, 1u << 1},
    {"renderer_render_failure", DiagnosticSurface::renderer, 1u << 2},
    {"sidecar_pm_codex_installation", DiagnosticSurface::sidecar, 1u << 3},
    {"sidecar_pm_codex_sandbox", DiagnosticSurface::sidecar, 1u << 4},
    {"sidecar_pm_codex_failure", DiagnosticSurface::sidecar, 1u << 5},
    {"sidecar_pm_claude_sandbox", DiagnosticSurface::sidecar, 1u << 6},
    {"sidecar_pm_claude_failure", DiagnosticSurface::sidecar, 1u << 7},
    {"sidecar_mcp_preflight_connection_timeout", DiagnosticSurface::sidecar, 1u << 8},
    {"sidecar_mcp_preflight_tool_listing_timeout", DiagnosticSurface::sidecar, 1u << 9},
    {"sidecar_mcp_preflight_tool_mismatch", DiagnosticSurface::sidecar, 1u << 10},
    {"sidecar_startup_failure", DiagnosticSurface::sidecar, 1u << 11},
    {"sidecar_uncaught_exception", DiagnosticSurface::sidecar, 1u << 12},
    {"sidecar_unhandled_rejection", DiagnosticSurface::sidecar, 1u << 13},
}};

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters after the 7-character prefix may not include a slash, so "assets/index-1a.js"
// passes and "assets/a/b.js" does not.
bool asset_name(std::string_view a) {
  if (a.size() < 7 || a.size() > 192 || !a.starts_with("assets/") || !a.ends_with(".js"))
    return false;
  return std::all_of(a.begin() + 7, a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

namespace record = json::record;
constexpr record::Options kForm{.array_form = false, .located = true};

// A column may be left out, but not be null.
struct Column {
  using type = std::uint64_t;
  // absent_or covers a missing key; a null that is present arrives here and is refused.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (v.is_null())
      return std::unexpected(json::ReadError::invalid(std::string(path), "null"));
    return json::as_u64(v, path);
  }
  static void write(type n, json::Value& out) { out = n; }
};

constexpr auto kFrame = record::fields<DiagnosticFrame>(
    kForm, record::required<record::Text>("filename", &DiagnosticFrame::filename),
    record::required<record::U64>("lineno", &DiagnosticFrame::lineno),
    record::absent_or<Column>("colno", &DiagnosticFrame::colno));

// Each frame's faults are named within the frame alone.
struct Frames {
  using type = std::vector<DiagnosticFrame>;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (!v.is_array())
      return std::unexpected(json::ReadError::invalid(std::string(path), "not an array"));
    type out;
    for (const auto& element : v) {
      // The path is not handed on, which is why an error names only the place inside the frame.
      // The first bad frame ends the read; the number of frames is limited later, in valid().
      auto frame = record::read(kFrame, element);
      if (!frame)
        return std::unexpected(std::move(frame.error()));
      out.push_back(std::move(*frame));
    }
    return out;
  }
  static void write(const type& frames, json::Value& out) {
    out = json::Value::array();
    for (const auto& frame : frames)
      record::write(kFrame, frame, out.emplace_back());
  }
};

using Report = DiagnosticReport;
constexpr auto kReport = record::fields<Report>(
    kForm, record::required<record::Int<std::uint8_t>>("schemaVersion", &Report::schema_version),
    record::required<record::Text>("grantNonce", &Report::grant_nonce),
    record::required<record::Text>("release", &Report::release),
    record::required<record::Text>("dist", &Report::dist),
    record::required<record::Text>("code", &Report::code),
    record::required<record::U64>("consentRevision", &Report::consent_revision),
    record::required<record::U64>("occurredAtMs", &Report::occurred_at_ms),
    record::required<Frames>("frames", &Report::frames));

constexpr auto kBuildIdentity = record::fields<BuildIdentity>(
    record::Options{.array_form = false},
    record::required<record::Text>("release", &BuildIdentity::release),
    record::required<record::Text>("rendererDist", &BuildIdentity::renderer_dist),
    record::required<record::Text>("sidecarDist", &BuildIdentity::sidecar_dist),
    record::required<record::Texts>("assets", &BuildIdentity::assets));

}  // namespace

// Anything but renderer is called sidecar, so a third surface would need its own case here.
std::string_view surface_name(DiagnosticSurface surface) {
  return surface == DiagnosticSurface::renderer ? "renderer" : "sidecar";
}

json::Value to_json(const DiagnosticContext& context) {
  json::Value out = json::Value::object();
  if (context.grant) {
    json::Value grant = json::Value::object();
    grant["schemaVersion"] = 1;
    grant["surface"] = std::string(surface_name(context.grant->surface));
    grant["nonce"] = context.grant->nonce;
    grant["consentRevision"] = context.grant->consent_revision;
    grant["release"] = context.grant->release;
    grant["dist"] = context.grant->dist;
    out["grant"] = std::move(grant);
  } else {
    // No grant is written as null rather than left out, so the three keys are there in each
    // context.
    out["grant"] = nullptr;
  }
  out["sdkDsn"] = context.sdk_dsn ? json::Value(*context.sdk_dsn) : json::Value(nullptr);
  out["assets"] = json::Value::array();
  for (const auto& asset : context.assets)
    out["assets"].push_back(asset);
  return out;
}

json::Value to_json(const DiagnosticFrame& frame) {
  json::Value out = json::Value::object();
  out["filename"] = frame.filename;
  out["lineno"] = frame.lineno;
  // A missing column is left out, not written as null, because the Column reader refuses null.
  if (frame.colno)
    out["colno"] = *frame.colno;
  return out;
}

std::expected<DiagnosticReport, std::string> DiagnosticReport::from_json_arg(
    const json::Value& value) {
  auto report = record::read(kReport, value);
  if (!report) {
    auto& error = report.error();
    // When the argument is not an object there is no field to name, so the message stands alone;
    // otherwise the path of the faulty field goes in front of it.
    if (!value.is_object())
      return std::unexpected(std::move(error.message));
    return std::unexpected(error.path + ": " + error.message);
  }
  return std::move(*report);
}

// Accepts a report only if it repeats the grant's nonce, consent revision, release and dist and
// was made for the given surface. Without a grant no report is valid.
bool DiagnosticReport::valid(const DiagnosticContext& context, DiagnosticSurface surface,
                             std::uint64_t now) const {
  if (!context.grant || schema_version != 1)
    return false;
  const auto& grant = *context.grant;
  if (grant.surface != surface || grant_nonce != grant.nonce ||
      consent_revision != grant.consent_revision || release != grant.release || dist != grant.dist)
    return false;
  if (occurred_at_ms >= kTwoTo53 || occurred_at_ms > now)
    return false;
  // An unknown code yields an empty optional, which is unequal to any surface, so this one
  // comparison refuses both unknown codes and codes of the other surface.
  if (code_surface(code) != surface)
    return false;
  if (frames.empty() || frames.size() > 20)
    return false;
  return std::all_of(frames.begin(), frames.end(), [&](const DiagnosticFrame& f) {
    // Lines and columns count from 1 up to 1,000,000; a missing column is accepted.
    if (f.lineno < 1 || f.lineno > kMaxLine || (f.colno && (*f.colno < 1 || *f.colno > kMaxLine)))
      return false;
    if (!f.filename.starts_with("app:///"))
      return false;
    // The prefix is 7 characters long. What follows must equal a listed asset exactly, so a frame
    // pointing to "assets/a.js" passes only if that very name is in context.assets.
    const std::string_view rest = std::string_view(f.filename).substr(7);
    return std::find(context.assets.begin(), context.assets.end(), rest) != context.assets.end();
  });
}

std::optional<DiagnosticSurface> code_surface(std::string_view code) {
  for (const auto& entry : kCodes) {
    if (entry.code == code)
      return entry.surface;
  }
  return std::nullopt;
}

// An unknown code gives an empty optional rather than 0, so callers can tell it from a real bit.
std::optional<std::uint16_t> noise_bit(std::string_view code) {
  for (const auto& entry : kCodes) {
    if (entry.code == code)
      return entry.bit;
  }
  return std::nullopt;
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 or beyond the exact range gives 0. If that 0 is passed to valid() as now,
  // any report with a later time is refused.
  if (ms < 0 || static_cast<std::uint64_t>(ms) >= kTwoTo53)
    return 0;
  return static_cast<std::uint64_t>(ms);
}

std::optional<BuildIdentity> BuildIdentity::from_text(std::string_view text) {
  auto value = json::parse(text);
  // A parse error is carried over into the record's result, so the single !record test below
  // covers bad JSON and a bad shape.
  auto record = value ? record::read(kBuildIdentity, *value) : std::unexpected(value.error());
  // The !record test must stay first, since the others dereference it. Both dist values are 64
  // lowercase hex digits, the length of 32 bytes, and the list must hold 1 to 512 asset names; one
  // bad name rejects the whole identity.
  if (!record || record->release != kReleaseText || record->renderer_dist.size() != 64 ||
      !digest::is_lower_hex(record->renderer_dist) || record->sidecar_dist.size() != 64 ||
      !digest::is_lower_hex(record->sidecar_dist) || record->assets.empty() ||
      record->assets.size() > 512 ||
      !std::all_of(record->assets.begin(), record->assets.end(),
                   [](const std::string& a) { return asset_name(a); }))
    return std::nullopt;
  return std::move(*record);
}

std::optional<BuildIdentity> BuildIdentity::installed() {
  return from_text(kBuildIdentityText);
}

std::optional<NativeImage> NativeImage::loaded() {
  struct Found {
    std::optional<NativeImage> image;
  } found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        // The first object is the executable itself.
        auto& out = *static_cast<Found*>(data);
        // These start values make the range empty: if no PT_LOAD segment is found, high stays
        // below low and no image is returned.
        std::uint64_t low = UINT64_MAX, high = 0;
        std::string build_id;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // dlpi_addr is the offset at which the object was loaded and p_vaddr the address it was
          // linked for. An offset of 0x555500000000 and an address of 0x1000 give 0x555500001000.
          const std::uint64_t at = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD) {
            low = std::min(low, at);
            // p_memsz is used rather than the size in the file, so zero-filled data at the end of
            // a segment counts as part of the image.
            high = std::max(high, at + ph.p_memsz);
          } else if (ph.p_type == PT_NOTE && build_id.empty()) {
            const auto* p = reinterpret_cast<const unsigned char*>(at);
            const auto* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
              const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
              const auto* name = p + sizeof(ElfW(Nhdr));
              // Name and descriptor are each padded to a multiple of 4: a length of 5 takes up (5
              // + 3) & ~3 = 8 bytes, while 20 stays 20. Without the rounding the next header would
              // be read from the wrong place.
              const auto* desc = name + ((note->n_namesz + 3) & ~3u);
              // The length of 4 counts the terminating zero of "GNU", and memcmp compares that
              // byte too.
              if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                  std::memcmp(name, "GNU", 4) == 0)
                build_id = digest::hex(std::span(desc, note->n_descsz));
              p = desc + ((note->n_descsz + 3) & ~3u);
            }
          }
        }
        // 32 hex digits are the 16 bytes the debug id needs. A 20-byte build id has 40 digits, of
        // which the last 8 appear only in code_id.
        if (high > low && build_id.size() >= 32) {
          // The debug id is the build id's first 16 bytes as a UUID, its first three groups
          // little-endian.
          const auto b = [&](std::size_t i) { return build_id.substr(i * 2, 2); };
          NativeImage image;
          // A build id starting 00112233445566778899aabbccddeeff becomes
          // 33221100-5544-7766-8899-aabbccddeeff.
          image.debug_id = b(3) + b(2) + b(1) + b(0) + "-" + b(5) + b(4) + "-" + b(7) + b(6) + "-" +
                           b(8) + b(9) + "-" + build_id.substr(20, 12);
          image.code_id = build_id;
          image.start = low;
          image.end = high;
          out.image = std::move(image);
        }
        // A nonzero result ends the iteration, so the shared libraries that follow are not looked
        // at and cannot overwrite the image.
        return 1;
      },
      &found);
  return found.image;
}

json::Value NativeImage::debug_image() const {
  json::Value out = json::Value::object();
  out["type"] = "elf";
  out["code_file"] = "app:///caldermoss-forvale";
  out["code_id"] = code_id;
  out["debug_id"] = debug_id;
  // The address is written as hex text and the size as a number: a start of 4096 becomes "0x1000".
  out["image_addr"] = fmt::format("0x{:x}", start);
  out["image_size"] = end - start;
  return out;
}

// Accepts only the https scheme, 32 lowercase hex digits as the key, '@', a host, one slash and a
// numeric project. Anything after the project, such as a further path or a query, fails the digits
// test.
std::optional<DiagnosticDsn> parse_dsn(std::string_view text) {
  if (text.size() < 8 || text.size() > 512 || !text.starts_with("https://"))
    return std::nullopt;
  auto rest = text.substr(8);
  const auto at = rest.find('@');
  // The first '@' must come right after the 32 key characters; a text without one gives npos,
  // which fails the same comparison.
  if (at != 32 || !digest::is_lower_hex(rest.substr(0, 32)))
    return std::nullopt;
  const std::string key(rest.substr(0, 32));
  rest = rest.substr(33);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  const auto host = rest.substr(0, slash);
  const auto project = rest.substr(slash + 1);
  // The length test comes first: it guarantees an 'o', at least one digit and the suffix, so
  // host[0] exists and the subtraction below cannot wrap around. For "o42" followed by the suffix,
  // the middle part tested is "42".
  if (host.size() < 1 + 1 + kSuffix.size() || host[0] != 'o' || !host.ends_with(kSuffix) ||
      !digits(host.substr(1, host.size() - 1 - kSuffix.size()), 1, 20) || !digits(project, 1, 20))
    return std::nullopt;
  return DiagnosticDsn{std::string(text), std::string(host), std::string(project), key};
}

}  // namespace caldermoss::product_operations::diagnostics

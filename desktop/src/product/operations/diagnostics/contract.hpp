#pragma once

// What the front end and the agent service may report: a grant handed to each, and back only a
// small report of a fixed fault code and stack frames inside files this build shipped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"

namespace caldermoss::product_operations::diagnostics {

enum class DiagnosticSurface { renderer, sidecar };
std::string_view surface_name(DiagnosticSurface surface);

struct DiagnosticGrant {
  DiagnosticSurface surface = DiagnosticSurface::renderer;
  std::string nonce;
  std::uint64_t consent_revision = 0;
  std::string release;
  std::string dist;
};

struct DiagnosticContext {
  std::optional<DiagnosticGrant> grant;
  std::optional<std::string> sdk_dsn;
  std::vector<std::string> assets;
};
// {"grant","sdkDsn","assets"}; the empty context is {"grant":null,"sdkDsn":null,"assets":[]}.
json::Value to_json(const DiagnosticContext& context);

struct DiagnosticFrame {
  std::string filename;
  std::uint64_t lineno = 0;
  std::optional<std::uint64_t> colno;
};

struct DiagnosticReport {
  std::uint8_t schema_version = 0;
  std::string grant_nonce;
  std::uint64_t consent_revision = 0;
  std::string release;
  std::string dist;
  std::string code;
  std::uint64_t occurred_at_ms = 0;
  std::vector<DiagnosticFrame> frames;

  // Exactly the eight members, frames with no unknown member; none of the rules below.
  static std::expected<DiagnosticReport, std::string> from_json_arg(const json::Value& value);
  bool valid(const DiagnosticContext& context, DiagnosticSurface surface,
             std::uint64_t now_ms) const;
};
json::Value to_json(const DiagnosticFrame& frame);

std::optional<DiagnosticSurface> code_surface(std::string_view code);
// The fault code's bit in the report-once mask.
std::optional<std::uint16_t> noise_bit(std::string_view code);
inline constexpr std::uint16_t kNativePanicBit = 1u << 14;
inline constexpr std::uint16_t kUnexpectedExitBit = 1u << 15;
// Wall-clock Unix milliseconds; 0 before 1970 or from 2^53 on.
std::uint64_t now_ms();

struct BuildIdentity {
  std::string release;
  std::string renderer_dist;
  std::vector<std::string> assets;
  std::string sidecar_dist;

  static std::optional<BuildIdentity> installed();
  static std::optional<BuildIdentity> from_text(std::string_view text);
};

// The running executable as a debug image, with no local path in it.
struct NativeImage {
  std::string debug_id;  // UUID form of the build id
  std::string code_id;   // the whole build id in hex
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  static std::optional<NativeImage> loaded();
  json::Value debug_image() const;
};

struct DiagnosticDsn {
  std::string text;
  std::string host;
  std::string project;
  std::string key;
};
// https://<32 lower hex>@o<digits><regional suffix>/<project digits>
std::optional<DiagnosticDsn> parse_dsn(std::string_view text);

}  // namespace caldermoss::product_operations::diagnostics

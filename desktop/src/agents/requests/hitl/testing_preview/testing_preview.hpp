#pragma once

// One step of trying a form's testing file: the networks it could be shared on, a preview on
// this computer or a phone, keeping it alive and ending it; and showing the file in its folder.
// The previews live in the agent service; a link for this computer opens only when it is the
// agent service's own loopback preview address.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/requests/hitl/arguments.hpp"
#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_requests::hitl::testing_preview {

inline constexpr std::string_view kNotOpenedText = "Could not open this test in your browser.";

enum class PreviewAction { desktop, networks, renew, phone, stop };

struct PreviewActionArg {
  PreviewAction action;
  static std::expected<PreviewActionArg, std::string> from_json_arg(const json::Value& value);
};

// A testing file by its position in the form's list, or a review resource by its id.
struct FormFile {
  std::variant<std::uint32_t, std::string> file;
  static std::expected<FormFile, std::string> from_json_arg(const json::Value& value);
};

struct TestingPreview {
  std::optional<std::vector<std::string>> networks;
  std::optional<std::string> url;
  std::optional<std::uint64_t> expires_at;
};

std::expected<TestingPreview, json::ReadError> read_testing_preview(const json::Value& value);
// All three members, absent ones as null.
json::Value to_json(const TestingPreview& preview);

// http on 127.0.0.1 with an explicit port, no credentials, query or fragment, and a path of "/"
// and 64 hexadecimal digits.
bool desktop_preview_address(std::string_view link);

std::expected<json::Value, std::string> preview_form_testing_file(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string form_id,
    std::uint32_t position, PreviewActionArg action, std::string session,
    std::optional<std::string> network);

std::expected<json::Value, std::string> reveal_form_testing_file(
    const sidecar::SidecarSupervisor& supervisor, std::string form_id, FormFile file);

}  // namespace caldermoss::agent_requests::hitl::testing_preview

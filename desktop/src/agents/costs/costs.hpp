#pragma once

// The Costs page: a filtered cost report from the agent service, and the same selection saved
// as CSV where the user chooses. The app checks the query's shape before anything leaves it,
// turns the agent service's cost codes into fixed texts, and never replaces an existing file.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::costs {

inline constexpr std::string_view kFiltersText = "Check the Costs filters and date range.";
inline constexpr std::string_view kTooLargeText =
    "Narrow the date range or filters to export a smaller report.";
inline constexpr std::string_view kRecordsUnreadableText =
    "Forvale couldn't read local cost records. Check the Forvale connection and try again.";
inline constexpr std::string_view kCsvUnreadableText = "Forvale couldn't read the CSV export.";
inline constexpr std::string_view kNoMainWindowText =
    "Open the main Forvale window to save the export.";
inline constexpr std::string_view kChooseFilenameText =
    "Choose a new .csv filename in a local folder.";
inline constexpr std::string_view kFileExistsText =
    "A file with that name already exists. Choose a new filename.";
inline constexpr std::string_view kSaveFailedText =
    "Forvale couldn't save the export. Choose a writable folder and try again.";
inline constexpr std::size_t kMaxCsvBytes = 16777216;

// The query as the page gave it; sent with its members in byte order of their names.
struct CostQuery {
  json::Value members;

  static std::expected<CostQuery, std::string> from_json_arg(const json::Value& v);
  std::expected<void, std::string> validate() const;
  json::Value body() const;
};

std::expected<void, std::string> validate_csv(std::string_view csv);

// Writes `csv` as a new owner-only file at `path` under a temporary name, then renames it
// without replacing anything.
std::expected<void, std::string> save_csv(const std::filesystem::path& path, std::string_view csv);

std::expected<json::Value, std::string> get_cost_report(const sidecar::SidecarSupervisor& s,
                                                        CostQuery query);
// False when the user cancelled the dialog.
std::expected<bool, std::string> export_cost_report(const sidecar::SidecarSupervisor& s,
                                                    platform::Dialogs& dialogs, platform::App app,
                                                    CostQuery query);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::costs

/*
 * Declares the command functions a page calls to read and save reporting choices, record activity,
 * fetch a diagnostics context and hand in a diagnostic report. Arguments reach them already typed:
 * from_call supplies the shared operations handle, and from_json_arg turns JSON into choices or a
 * report, or gives back an error text. Commands answer with JSON or with an error text, and the
 * constants here hold fixed sentences for refusals. bindings() exposes the command table.
 */
#pragma once

// The page's commands for the reporting choices and the daily activity event. They answer only
// the main window.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/window.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "product/operations/service/operations.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::product_operations::commands {

inline constexpr std::string_view kMainWindowOnly =
    "Privacy choices are available in the main workspace.";
inline constexpr std::string_view kNotConfirmed = "Privacy choices could not be confirmed.";

// The registered ProductOperations as a shared handle (its tasks outlive the call).
struct Operations {
  std::shared_ptr<ProductOperations> value;
  std::optional<platform::App> app;
  static std::expected<Operations, std::string> from_call(const command_binding::Call& call,
                                                          std::string_view name);
};

// {"usage": bool, "diagnostics": bool}, nothing else.
struct ChoicesArgument {
  consent::Choices value;
  static std::expected<ChoicesArgument, std::string> from_json_arg(const json::Value& value);
};

enum class Activity : std::uint8_t { pointer, keyboard };
// The texts follow the order of the enumerators, and the template argument names the last one:
// keyboard has the value 1 and so takes the second text. A new activity needs its text at the same
// position, and if it is added last it must also replace keyboard here.
inline constexpr auto kActivityNames =
    named_enum::name_table<Activity::keyboard>({"pointer", "keyboard"});
constexpr const auto& enum_names(Activity) {
  return kActivityNames;
}

// {"usageConfigured","diagnosticsConfigured"}.
json::Value reporting(const ProductOperations& operations);

std::expected<json::Value, std::string> get_product_operations_preferences(platform::Window window,
                                                                           Operations operations);
// In ProductPreferences::save an expected revision must equal the stored one, and leaving it out
// is accepted only while no readable record exists.
std::expected<json::Value, std::string> save_product_operations_preferences(
    ChoicesArgument choices, std::optional<std::uint64_t> expected_revision,
    platform::Window window, Operations operations);
std::expected<json::Value, std::string> record_product_activity(Activity activity,
                                                                platform::Window window,
                                                                Operations operations);

inline constexpr std::string_view kDiagnosticsContextUnavailable =
    "Diagnostics context is unavailable.";
inline constexpr std::string_view kDiagnosticsMainOnly =
    "Diagnostics are available only in the main workspace.";
inline constexpr std::string_view kDiagnosticsCaptureUnavailable =
    "Diagnostics capture is unavailable.";

// The report argument, read strictly.
struct ReportArgument {
  diagnostics::DiagnosticReport value;
  static std::expected<ReportArgument, std::string> from_json_arg(const json::Value& value);
};

std::expected<json::Value, std::string> get_product_diagnostics_context(platform::Window window,
                                                                        Operations operations);
std::expected<json::Value, std::string> capture_product_diagnostic(ReportArgument report,
                                                                   platform::Window window,
                                                                   Operations operations);

// The span does not own its entries, so their storage must outlive every use of it.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::product_operations::commands

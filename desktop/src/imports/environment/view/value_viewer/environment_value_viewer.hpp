#pragma once

// Showing one value of an import's environment before the user decides to import it: the value a
// key has in a selected environment file, or the value already saved for the project. The value
// goes only to the native value window, never to the page or the agent service; the command
// answers `true` once the window was shown and closed. Before it is shown, the agent service
// confirms the import's authority twice (before reading the value and right before showing it)
// and a file's value is shown only while the file is still the one that was read.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "async_runtime/runtime.hpp"
#include "imports/environment/actions/environment_actions.hpp"
#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "secret_window/secret_window.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_value_viewer {

using environment_private::EnvironmentAuthority;

// The value the page asks to see. Without a file, the project's saved value.
struct ViewInput {
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string key;
  std::optional<std::string> selected_file_ref;
  bool valid() const;
  friend bool operator==(const ViewInput&, const ViewInput&) = default;
};

struct ViewServices {
  const environment_http::EnvironmentHttp& http;
  environment_native::NativeImportEnvironment& environment;
  project_secrets::service::ProjectSecretService& secrets;
  const platform::SecretWindowPresenter& window;
  environment_actions::PolicySource policy;
  std::shared_ptr<async_runtime::Runtime> pool;  // where the file is checked
  std::stop_token stop;
};

// Two authorities of the same import state: only the references to this turn may differ.
bool same_source(const EnvironmentAuthority& a, const EnvironmentAuthority& b);

// `true` once the window closed, or the text of the first refusal.
std::expected<json::Value, std::string> show(const ViewInput& input, const ViewServices& services);

CALDERMOSS_IMPORT_FORM(ViewInputForm, ViewInput);
}  // namespace caldermoss::imports::environment_value_viewer

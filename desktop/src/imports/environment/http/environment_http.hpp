#pragma once

// The one way the environment step of an import talks to the agent service. A client is made
// when a command begins and pins the agent-service launch and the native generation of that
// moment: a request after a relaunch is never sent, and a reply that arrives from a launch that
// was replaced meanwhile is never used. Every exchange is bounded; the reply envelope and its
// record are checked before a caller sees them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/types/import_result.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::environment_http {

using environment_private::NativeEnvironmentContext;
using environment_view::EnvironmentView;
using types::ImportResult;

inline constexpr std::string_view kEnvironmentUnconfirmed =
    "Environment information could not be confirmed. Review the request and try again.";
inline constexpr std::string_view kUnreachable = "The import service could not be reached.";
inline constexpr std::string_view kNoResponse = "The import service did not respond.";
inline constexpr std::string_view kInformationUnconfirmed =
    "Import information could not be confirmed.";
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

template <class T>
using Reply = std::expected<ImportResult<T>, std::string>;

class EnvironmentHttp {
 public:
  // Fails with kEnvironmentUnconfirmed when the registry has no native generation.
  static std::expected<EnvironmentHttp, std::string> create(
      const sidecar::SidecarSupervisor& supervisor,
      const source_registry::SourceSelections& selections,
      std::chrono::milliseconds timeout = kDefaultTimeout);

  const std::string& native_generation() const { return native_generation_; }
  std::uint64_t generation() const { return generation_; }

  // POST /project-imports/<route>. A transport failure and a refused status are kUnreachable, a
  // deadline that passed first kNoResponse; a reply that is no valid envelope of T is
  // kInformationUnconfirmed.
  Reply<EnvironmentView> post_view(std::string_view route, const json::Value& body) const;
  Reply<NativeEnvironmentContext> post_context(std::string_view route,
                                               const json::Value& body) const;

  // The view of `import_ref`, refused when it is another import's.
  Reply<EnvironmentView> view(std::string_view import_ref) const;
  // The native authority. A context naming an unissued operation is refused here (only
  // reconciling handles one); a plain context must carry this client's native generation, a
  // replayed one must answer a resume of the same import.
  Reply<NativeEnvironmentContext> context(const json::Value& body) const;

 private:
  EnvironmentHttp(const sidecar::SidecarSupervisor& supervisor, std::uint64_t generation,
                  std::string native_generation, std::chrono::milliseconds timeout)
      : supervisor_(&supervisor),
        generation_(generation),
        native_generation_(std::move(native_generation)),
        timeout_(timeout) {}
  std::expected<std::string, std::string> send(std::string_view route,
                                               const json::Value& body) const;

  const sidecar::SidecarSupervisor* supervisor_;
  std::uint64_t generation_;
  std::string native_generation_;
  std::chrono::milliseconds timeout_;
};

// A success passes only for the view of `import_ref`; a failure passes unchanged.
Reply<EnvironmentView> checked_view(Reply<EnvironmentView> reply, std::string_view import_ref);

// The envelope as the page receives it.
json::Value envelope_value(const ImportResult<EnvironmentView>& envelope);

}  // namespace caldermoss::imports::environment_http

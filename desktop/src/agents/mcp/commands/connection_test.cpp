#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "agents/mcp/commands/commands.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::commands {

std::expected<json::Value, std::string> test_mcp_connection(const SecretVault& vault,
                                                            const SidecarSupervisor& supervisor,
                                                            const McpConnectionSecrets& secrets,
                                                            std::string connection_id,
                                                            std::int64_t expected_revision,
                                                            std::stop_token stop) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held through the test itself
  // Material prepared for this launch is never delivered to its successor.
  const std::uint64_t generation = supervisor.generation();
  CALDERMOSS_CHECK(broker::deliver_for_generation(supervisor, secrets, connection_id,
                                                  expected_revision, generation, stop));
  // The test runs without the lock: a long one holds up no other connection work.
  json::Value body = json::Value::object();
  body["expectedRevision"] = expected_revision;
  return sidecar::supervisor_http::post_sidecar_json(
      supervisor, broker::connection_path(connection_id) + "/test", body);
}

}  // namespace caldermoss::mcp_connections::commands

#pragma once

// The agent-service side of MCP server connections, kept in memory for one launch: connections
// with their revisions, the catalog, assignments, credential intents and commits, deliveries and
// tests, browser sign-in sessions (ready from their second status read, as if the user had signed
// in meanwhile) and the cleanup records of removed connections. It never stores a credential
// value, and the request log keeps only the names of delivered values.

#include <httplib.h>

#include <memory>
#include <optional>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> mcp_routes();

// The body as the request log keeps it, for a request whose body carries credential values.
std::optional<ordered_json> mcp_logged_body(const httplib::Request& req);

}  // namespace caldermoss::dev_sidecar

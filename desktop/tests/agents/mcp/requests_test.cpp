// The one request each management action sends, and the identifiers refused before any.

#include "agents/mcp/requests/requests.hpp"

#include <gtest/gtest.h>

#include "agent_service.hpp"

namespace caldermoss::mcp_connections::testing {
namespace {

class Requests : public AgentService {
 protected:
  // Parsing and sending are separate steps. A request that can't be parsed fails the test here and
  // returns early, so read is not dereferenced without a value. It follows that the identifier
  // refusals tested below come from manage_mcp_connections, after parsing has succeeded.
  std::expected<caldermoss::json::Value, std::string> manage(const json& request) {
    auto read = requests::ConnectionRequest::from_json_arg(caldermoss::json::Value(request));
    EXPECT_TRUE(read.has_value()) << request.dump();
    if (!read)
      return std::unexpected(read.error());
    return requests::manage_mcp_connections(*supervisor, *secrets, std::move(*read));
  }
};

TEST_F(Requests, EachActionSendsItsOneRequestAndPassesTheReplyOn) {
  // The body is compared as exact text, so member order and explicit nulls count. An empty string
  // means nothing was sent, which differs from the "{}" that oauth_cancel posts.
  struct Case {
    json request;
    std::string method;
    std::string path;
    std::string body;
  };
  // Several rows pin down edge cases. A null connectionId in list_assignments gives the path
  // without a query, while c1 adds ?connectionId=c1. A save_assignment without id or
  // expectedRevision sends both as null. Its id "not/checked" is accepted because it travels in
  // the body, where a slash can't split a path. The revision -2 and a null connection are passed
  // on unchanged, leaving their judgement to the service.
  const std::vector<Case> cases = {
      {{{"action", "list"}}, "GET", "/mcp-connections", ""},
      {{{"action", "list_cleanup"}}, "GET", "/mcp-connections/cleanup", ""},
      {{{"action", "catalog"}}, "GET", "/mcp-connections/catalog", ""},
      {{{"action", "oauth_status"}, {"connectionId", "c1"}, {"sessionId", "s-1"}},
       "GET",
       "/mcp-connections/c1/oauth/s-1",
       ""},
      {{{"action", "oauth_cancel"}, {"connectionId", "c1"}, {"sessionId", "s-1"}},
       "POST",
       "/mcp-connections/c1/oauth/s-1/cancel",
       "{}"},
      {{{"action", "get"}, {"connectionId", "a.b:c_d"}}, "GET", "/mcp-connections/a.b:c_d", ""},
      {{{"action", "create"}, {"connection", {{"disabled", false}, {"label", "Docs"}}}},
       "POST",
       "/mcp-connections",
       R"({"disabled":false,"label":"Docs"})"},
      {{{"action", "create"}, {"connection", nullptr}}, "POST", "/mcp-connections", "null"},
      {{{"action", "update"},
        {"connectionId", "c1"},
        {"expectedRevision", -2},
        {"connection", {{"label", "Docs"}}}},
       "PUT",
       "/mcp-connections/c1",
       R"({"connection":{"label":"Docs"},"expectedRevision":-2})"},
      {{{"action", "list_assignments"}, {"connectionId", nullptr}},
       "GET",
       "/mcp-connections/assignments",
       ""},
      {{{"action", "list_assignments"}, {"connectionId", "c1"}},
       "GET",
       "/mcp-connections/assignments?connectionId=c1",
       ""},
      {{{"action", "save_assignment"}, {"assignment", json::object()}},
       "POST",
       "/mcp-connections/assignments",
       R"({"assignment":{},"expectedRevision":null,"id":null})"},
      {{{"action", "save_assignment"},
        {"id", "not/checked"},
        {"expectedRevision", 2},
        {"assignment", {{"enabled", true}}}},
       "POST",
       "/mcp-connections/assignments",
       R"({"assignment":{"enabled":true},"expectedRevision":2,"id":"not/checked"})"},
      {{{"action", "delete_assignment"}, {"id", "a1"}, {"expectedRevision", 2}},
       "DELETE",
       "/mcp-connections/assignments/a1",
       R"({"expectedRevision":2})"},
  };
  for (const auto& c : cases) {
    clear_log();
    // The number 7 has the shape of no real listing or record, so getting it back shows that the
    // reply is handed on without being interpreted.
    routes(json::array({route(c.method, c.path, 200, 7)}));
    auto reply = manage(c.request);
    ASSERT_TRUE(reply) << c.request.dump() << ": " << reply.error();
    EXPECT_EQ(reply->dump(), "7") << c.request.dump();
    const auto sent = connection_requests();
    // The count is asserted before sent[0] is read, and it relies on the log being cleared for
    // each case: one action, one request.
    ASSERT_EQ(sent.size(), 1u) << c.request.dump();
    EXPECT_EQ(sent[0]["method"], c.method);
    EXPECT_EQ(sent[0]["path"], c.path);
    EXPECT_EQ(sent[0]["body"], c.body) << c.request.dump();
  }
}

TEST_F(Requests, AnIdentifierNoPathCanCarryIsRefusedBeforeAnyRequest) {
  // Each identifier would go wrong inside a path. A slash adds a segment, "." and ".." can be
  // resolved away, and c%31 decodes to c1. The words catalog, internal, assignments and cleanup
  // are fixed segments below /mcp-connections, so a connection of that name would reach another
  // route: get with "catalog" would send the same GET as the catalog action. The rest are empty,
  // contain a space or run to 161 characters.
  for (const json& request : {
           json{{"action", "get"}, {"connectionId", ""}},
           json{{"action", "get"}, {"connectionId", "."}},
           json{{"action", "get"}, {"connectionId", "a/b"}},
           json{{"action", "get"}, {"connectionId", std::string(161, 'c')}},
           json{{"action", "get"}, {"connectionId", "catalog"}},
           json{{"action", "get"}, {"connectionId", "internal"}},
           json{{"action", "update"},
                {"connectionId", "assignments"},
                {"expectedRevision", 1},
                {"connection", json::object()}},
           json{{"action", "delete"}, {"connectionId", "cleanup"}, {"expectedRevision", 1}},
           json{{"action", "oauth_status"}, {"connectionId", "c1"}, {"sessionId", "s 1"}},
           json{{"action", "list_assignments"}, {"connectionId", "c%31"}},
           json{{"action", "delete_assignment"}, {"id", ".."}, {"expectedRevision", 1}},
       }) {
    EXPECT_EQ(manage(request).error(), "This connection or assignment identity is invalid.")
        << request.dump();
  }
  // The log isn't cleared inside the loop, so this one check covers all the refused requests
  // together.
  EXPECT_TRUE(connection_requests().empty());
}

TEST_F(Requests, TheAgentServicesRefusalsPassThrough) {
  // Nothing scripted: the development service has no such connection.
  EXPECT_EQ(manage({{"action", "get"}, {"connectionId", "c9"}}).error(), "No such connection.");
  // The reply is given as raw text because two JSON values in a row are not one JSON document. The
  // first is valid alone, so the refusal shows that trailing text counts, even with status 200.
  routes(json::array({json{
      {"method", "GET"}, {"path", "/mcp-connections"}, {"status", 200}, {"raw", "[1] [2]"}}}));
  EXPECT_EQ(manage({{"action", "list"}}).error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
}

}  // namespace
}  // namespace caldermoss::mcp_connections::testing

// A small Codex app server: answers thread/start and thread/resume with a thread, then reports
// an agent message that repeats the environment policy it was given, so a test can see that the
// values arrived and that they come back masked. Other requests are echoed as agent messages.
// Ends with status 0 at the end of its input, or with the status in FAKE_CODEX_EXIT.

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      std::cerr << "not JSON\n";
      return 2;
    }
    const std::string method = request.value("method", "");
    const json id = request.contains("id") ? request["id"] : json(nullptr);
    if (method == "thread/start" || method == "thread/resume") {
      const json policy = request["params"]["config"]["shell_environment_policy"];
      std::cout << json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"result", {{"thread", {{"id", "thread_1"}}}}}}
                       .dump()
                << "\n";
      std::string seen;
      for (const auto& [name, value] : policy["set"].items())
        seen += name + "=" + value.get<std::string>() + ";";
      std::cout << json{{"jsonrpc", "2.0"},
                        {"method", "item/completed"},
                        {"params",
                         {{"item",
                           {{"type", "agentMessage"},
                            {"id", "item_1"},
                            {"text", seen},
                            {"includeOnly", policy["include_only"]},
                            {"ignoreDefaultExcludes", policy["ignore_default_excludes"]}}}}}}
                       .dump()
                << "\n";
    } else {
      std::cout << json{{"jsonrpc", "2.0"},
                        {"method", "item/completed"},
                        {"params", {{"item", {{"type", "agentMessage"}, {"text", line}}}}}}
                       .dump()
                << "\n";
    }
    std::cout.flush();
  }
  if (const char* status = std::getenv("FAKE_CODEX_EXIT"))
    return std::atoi(status);
  return 0;
}

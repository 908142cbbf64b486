// A small Claude stream-JSON agent: it reads the environment file named by CLAUDE_ENV_FILE,
// answers each user message with an assistant message that repeats the file's text, answers an
// interrupt control request and then ends with status 1 at the end of its input, as the real
// agent does after an interrupt. Without an interrupt it ends with a result line and status 0.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

using nlohmann::json;

int main() {
  const char* path = std::getenv("CLAUDE_ENV_FILE");
  std::string environment;
  if (path != nullptr) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    environment = text.str();
  }
  std::cout << json{{"type", "system"}, {"subtype", "init"}, {"session_id", "msg_session"}}.dump()
            << "\n"
            << std::flush;
  bool interrupted = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded())
      return 2;
    if (message.value("type", "") == "control_request") {
      interrupted = true;
      std::cout << json{{"type", "control_response"},
                        {"response",
                         {{"subtype", "success"}, {"request_id", message["request_id"]}}}}
                       .dump()
                << "\n"
                << json{{"type", "result"},
                        {"subtype", "error_during_execution"},
                        {"terminal_reason", "aborted_streaming"}}
                       .dump()
                << "\n";
    } else {
      std::cout << json{{"type", "assistant"},
                        {"message",
                         {{"id", "msg_1"},
                          {"content", json::array({{{"type", "text"}, {"text", environment}}})}}}}
                       .dump()
                << "\n";
    }
    std::cout.flush();
  }
  if (interrupted)
    return 1;
  std::cout
      << json{{"type", "result"}, {"subtype", "success"}, {"terminal_reason", "completed"}}.dump()
      << "\n";
  return 0;
}

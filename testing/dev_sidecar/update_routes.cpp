/*
 * Answers the two restart-preparation requests and builds the reply to a shutdown frame read from
 * stdin. Both depend on the mode: the routes are off in one mode, and the frame goes unanswered in
 * two. The preparation check links to the terminal sessions through their process-wide running
 * count, so one running terminal is enough to block it.
 */
#include "update_routes.hpp"

#include "terminal_routes.hpp"

namespace caldermoss::dev_sidecar {

namespace {

class UpdateRoutes final : public RouteFamily {
 public:
  explicit UpdateRoutes(UpdateShutdownMode mode) : mode_(mode) {}

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST" || mode_ == UpdateShutdownMode::off)
      return false;
    if (req.path == "/app-updates/preparation/pause-queue") {
      set_json(res, 200, ordered_json{{"paused", true}});
      return true;
    }
    if (req.path != "/app-updates/preparation")
      return false;
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("nonce") || !body.contains("generation") ||
        !body.contains("attempt")) {
      set_error(res, 400, "invalid_request", "A preparation request is required.");
      return true;
    }
    ordered_json reply;
    reply["schemaVersion"] = 1;
    // The three values are echoed as they came, whatever their type, so the caller can match the
    // reply to its request; only their presence is checked.
    reply["nonce"] = body["nonce"];
    reply["generation"] = body["generation"];
    reply["attempt"] = body["attempt"];
    if (terminal_session_running()) {
      reply["status"] = "blocked";
      reply["blocker"] = ordered_json{{"code", "terminal_running"}};
    } else {
      reply["status"] = "quiescent";
      reply["blocker"] = nullptr;
    }
    set_json(res, 200, reply);
    return true;
  }

 private:
  UpdateShutdownMode mode_;
};

}  // namespace

std::unique_ptr<RouteFamily> update_routes(UpdateShutdownMode mode) {
  return std::make_unique<UpdateRoutes>(mode);
}

std::optional<std::string> update_shutdown_reply(const std::string& line, UpdateShutdownMode mode) {
  // Decided before parsing, so in these modes the content of the line has no effect.
  if (mode == UpdateShutdownMode::silent || mode == UpdateShutdownMode::off)
    return std::nullopt;
  const json frame = json::parse(line, nullptr, false);
  if (!frame.is_object() || frame.value("type", "") != "app.update.shutdown")
    return std::nullopt;
  ordered_json ack;
  ack["type"] = "app.update.shutdown.ack";
  ack["schemaVersion"] = 1;
  ack["nonce"] = frame.value("nonce", "");
  ack["generation"] = frame.value("generation", std::uint64_t{0});
  ack["attempt"] = frame.value("attempt", std::uint64_t{0});
  // Only `acknowledge` and `refuse` get this far, so false here means refused.
  ack["settled"] = mode == UpdateShutdownMode::acknowledge;
  return ack.dump();
}

}  // namespace caldermoss::dev_sidecar

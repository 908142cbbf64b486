/*
 * Answers a capabilities query with a fixed description around the configured model id, and
 * acknowledges readiness reports once their body proves to be a JSON object. Nothing reported is
 * stored, so a readiness call does not change later answers.
 */
#include "key_routes.hpp"

namespace caldermoss::dev_sidecar {
namespace {

class KeyRoutes final : public RouteFamily {
 public:
  explicit KeyRoutes(std::string model) : model_(std::move(model)) {}

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method == "GET" && req.path == "/artifact-analysis/capabilities") {
      // maxFileBytes is 20 * 1024 * 1024, and formats is an array holding one object per
      // extension.
      set_json(res, 200,
               ordered_json{{"schemaVersion", 1},
                            {"provider", "gemini"},
                            {"modelId", model_},
                            {"modelLabel", "Gemini 3.8 Flash"},
                            {"maxFileBytes", 20971520},
                            {"formats", ordered_json::array({{{"extension", "pdf"}}})}});
      return true;
    }
    if (req.method == "PUT" && (req.path == "/artifact-analysis/readiness" ||
                                req.path == "/media-generation/native/readiness")) {
      // Parsing without exceptions turns malformed text into a discarded value, which fails the
      // is_object test and gets the 400.
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) {
        set_error(res, 400, "invalid_readiness", "The readiness body is not a JSON object.");
        return true;
      }
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    return false;
  }

 private:
  std::string model_;
};

}  // namespace

std::unique_ptr<RouteFamily> key_routes(std::string analysis_model) {
  return std::make_unique<KeyRoutes>(std::move(analysis_model));
}

}  // namespace caldermoss::dev_sidecar

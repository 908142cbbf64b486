#pragma once

// The cancellation of one piece of provider work: set once, from any thread, and never cleared.
// Every blocking wait of that work takes its stop token, so setting it abandons a request in
// flight, a chunk read or a pause between polls at once.

#include <memory>
#include <stop_token>

namespace caldermoss::artifact_analysis::cancellation {

class AnalysisCancellation {
 public:
  static std::shared_ptr<AnalysisCancellation> create() {
    return std::make_shared<AnalysisCancellation>();
  }

  // Setting an already set token changes nothing.
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  // Requested once the token is set; waits that take it end then.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace caldermoss::artifact_analysis::cancellation

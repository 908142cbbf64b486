#pragma once

// Terminal sessions held in memory. There is no shell behind them: input comes straight back as
// "terminal.output" lines on stdout and a stop is announced as a "terminal.status" line, so the
// application's terminal path can be driven end to end.

#include <httplib.h>

#include <memory>
#include <optional>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

class TerminalSessions {
 public:
  struct Reply {
    int status = 200;
    ordered_json body;
  };

  TerminalSessions();
  ~TerminalSessions();

  // Answers a terminal route; false for any other request.
  bool handle(const httplib::Request& req, httplib::Response& res);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace caldermoss::dev_sidecar

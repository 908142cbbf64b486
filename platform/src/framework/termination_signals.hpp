#pragma once

// SIGTERM and SIGINT, caught from the moment a watch is made, long before an application or its
// run loop exists: a session's end or a Ctrl-C during start-up is then an exit request too, one
// that the run loop takes as its first once it runs. SIGINT is left alone where the process was
// started with it ignored (a shell's background job). Each one it catches is unblocked for the
// thread that makes the watch: a mask a launcher passed on would otherwise hold it back for good.

#include <functional>
#include <memory>
#include <system_error>

#include "framework/app.hpp"

namespace caldermoss::platform {

class TerminationSignals {
 public:
  // Catches both signals from now on. Each one is handed to `on_signal` on the watch's own thread
  // (never inside the handler), before anything else is done with it.
  explicit TerminationSignals(std::function<void()> on_signal = {});
  // Stops the thread and puts back the dispositions it found, unless someone set others
  // meanwhile: an exit that holds the signals ignored keeps them so until the process is gone.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // From now on every signal is also an exit request of `app`, without a status; one that came
  // before is requested at once.
  void deliver_to(App app);
  // Back to the signals alone (the application is let go).
  void stop_delivering();

  // Why the watch's thread could not be made, or no error. Without it nothing is caught.
  std::error_code no_thread() const { return no_thread_; }

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
  std::error_code no_thread_;
};

}  // namespace caldermoss::platform

// Stopping a run on the user's request: SIGINT, SIGTERM or SIGHUP on POSIX
// systems; Ctrl-C, Ctrl-Break or a closed console window on Windows. The
// handlers only record the request; the copy stops at its next piece,
// rolls back, reports, and the process then ends as the request would
// have ended it, so that its caller sees that.
#pragma once

#include <memory>

namespace kelvaro {

// Installs the handlers, except for a signal the process was started with
// ignored (as a shell does for background jobs).
void catch_interrupts();

// The request that asked the run to stop (a signal's number), or 0.
int interrupt_signal();

// The request's name, such as "SIGINT".
const char* signal_name(int signal);

// Holds requests back from the calling thread while it lives, and from
// threads started meanwhile; lets them through again when destroyed.
class InterruptsBlocked {
 public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Ends the process as the recorded request, or one still pending, would
// have; returns when there is none.
void end_by_pending_interrupt();

}  // namespace kelvaro

// Stopping a run on SIGINT, SIGTERM or SIGHUP: the handlers only record the
// signal; the copy stops at its next piece, rolls back, reports, and the
// process then ends by the same signal, so that its caller sees that.
#pragma once

#include <signal.h>

namespace kelvaro {

// Installs the handlers, except for a signal the process was started with
// ignored (as a shell does for background jobs).
void catch_interrupts();

// The signal that asked the run to stop, or 0.
int interrupt_signal();

// Records `signal` as if it had been caught (for tests).
void request_interrupt(int signal);

// The signal's name, such as "SIGINT".
const char* signal_name(int signal);

// Blocks the three signals in the calling thread while it lives, and in
// threads started meanwhile, which inherit the mask; restores the mask
// when destroyed.
class InterruptsBlocked {
 public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Ends the process by the recorded signal, or by one still pending, with
// the signal's default action; returns when there is none.
void end_by_pending_interrupt();

}  // namespace kelvaro

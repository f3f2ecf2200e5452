// Stopping a run on SIGINT, SIGTERM or SIGHUP, on every POSIX system.
#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kelvaro {
namespace {

constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free, so safe to set from a signal handler.
std::atomic<int> recorded_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_signal(int signal) {
  int expected = 0;
  recorded_signal.compare_exchange_strong(expected, signal);
}

sigset_t stopping_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : stopping_signals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void catch_interrupts() {
  for (int signal : stopping_signals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = record_signal;
    // Signals that arrive together run their handlers one after the other,
    // first signal first, so that the first is the one recorded.
    action.sa_mask = stopping_set();
    // No SA_RESTART: a long system call returns early, and the copy
    // notices the signal at once.
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
}

int interrupt_signal() { return recorded_signal.load(std::memory_order_relaxed); }

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

struct InterruptsBlocked::Saved {
  sigset_t mask;
};

InterruptsBlocked::InterruptsBlocked() : saved_(std::make_unique<Saved>()) {
  const sigset_t set = stopping_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
}

InterruptsBlocked::~InterruptsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

void end_by_pending_interrupt() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  int signal = interrupt_signal();
  for (int candidate : stopping_signals) {
    if (signal == 0 && sigismember(&pending, candidate) == 1) signal = candidate;
  }
  if (signal == 0) return;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  // Not reached unless the signal could not end the process.
  ::_exit(128 + signal);
}

}  // namespace kelvaro

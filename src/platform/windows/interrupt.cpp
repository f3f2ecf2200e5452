// Stopping a run on Windows: Ctrl-C, Ctrl-Break, the console window
// closing and the session ending reach a handler that the system runs on
// a thread of its own (SetConsoleCtrlHandler). It records the request and
// lets the copy stop at its next piece. For the console closing and the
// session ending, the system ends the process as soon as the handler
// returns, so that handler never returns: the process ends once the run
// has rolled back and reported, or when the system's grace period (5 s
// for a closed console) runs out. The handler is installed as the tool
// starts (interrupt_at_start.cpp).
#include <atomic>

#include "platform/interrupt.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace {

// The requests, as interrupt_signal() gives them; 0 is none.
constexpr int ctrl_c = 1;
constexpr int ctrl_break = 2;
constexpr int console_closed = 3;
constexpr int session_ended = 4;

// How a process that a console request ended exits, as the system's own
// handler ends it: cmd shows it as -1073741510.
constexpr UINT control_c_exit = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

std::atomic<int> recorded_request{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The thread that delivered a request the handler returned from; it ends
// right after. Under Wine a thread's end loads the unwinder under the C
// library's allocator lock, and the process ending meanwhile kills it
// there and then waits for that lock itself: the tool waits for the
// thread before it ends.
std::atomic<HANDLE> ending_thread{nullptr};
static_assert(std::atomic<HANDLE>::is_always_lock_free);

void note_ending_thread() {
  HANDLE thread = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &thread, SYNCHRONIZE, FALSE, 0)) {
    return;
  }
  if (HANDLE before = ending_thread.exchange(thread)) ::CloseHandle(before);
}

}  // namespace

BOOL WINAPI windows::record_console_request(DWORD event) {
  int request = 0;
  switch (event) {
    case CTRL_C_EVENT: request = ctrl_c; break;
    case CTRL_BREAK_EVENT: request = ctrl_break; break;
    case CTRL_CLOSE_EVENT: request = console_closed; break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: request = session_ended; break;
    default: return FALSE;
  }
  // The first request is the one the run reports and ends by.
  int none = 0;
  recorded_request.compare_exchange_strong(none, request);
  if (request == console_closed || request == session_ended) {
    // Returning would end the process at once, in the middle of the copy
    // or of its rollback. The main thread ends it when it is done.
    for (;;) ::Sleep(INFINITE);
  }
  note_ending_thread();
  return TRUE;
}

int interrupt_signal() { return recorded_request.load(std::memory_order_relaxed); }

const char* signal_name(int signal) {
  switch (signal) {
    case ctrl_c: return "Ctrl-C";
    case ctrl_break: return "Ctrl-Break";
    case console_closed: return "the console closing";
    case session_ended: return "the session ending";
    default: return "a console event";
  }
}

// Requests never interrupt a thread on Windows: the handler runs on a
// thread of its own and only records them, so there is nothing to hold
// back.
struct InterruptsBlocked::Saved {};

InterruptsBlocked::InterruptsBlocked() = default;

InterruptsBlocked::~InterruptsBlocked() = default;

void end_by_pending_interrupt() {
  if (interrupt_signal() == 0) return;
  // A second at most: the thread only has to end.
  if (HANDLE thread = ending_thread.load()) ::WaitForSingleObject(thread, 1000);
  windows::restore_console_mode();
  ::ExitProcess(control_c_exit);
}

}  // namespace kelvaro

// Installing the console handler as the tool starts, before any of its own
// code runs. Until a program has a handler of its own, the system's ends it
// on Ctrl-C: Windows with STATUS_CONTROL_C_EXIT, Wine 8 with status 0, as
// if the run had been done. A console event that comes while the system
// loads the program's libraries (which under a cold Wine takes seconds) is
// delivered once they are loaded, before main: a handler installed in main
// comes too late for it. The loader calls the program's TLS callbacks
// after the libraries and before it delivers the event, so the handler is
// installed from one. Only the tool calls catch_interrupts(), so only the
// tool carries this file's callback: the test programs keep the system's
// handler.
#include <atomic>

#include "platform/interrupt.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace {

std::atomic<bool> installed{false};

void install() {
  // A process started with Ctrl-C ignored (as a new process group, or by
  // a parent that ignores it) keeps ignoring it: the system does not pass
  // it to handlers then.
  if (!installed.exchange(true)) ::SetConsoleCtrlHandler(windows::record_console_request, TRUE);
}

void NTAPI install_at_start(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) install();
}

}  // namespace

// The C runtime's TLS directory lists the callbacks placed between its
// sections .CRT$XLA and .CRT$XLZ.
extern "C" __attribute__((used, section(".CRT$XLB"))) const PIMAGE_TLS_CALLBACK
    kelvaro_install_at_start = install_at_start;

// Where the callback did not run (a program without a TLS directory), here.
void catch_interrupts() { install(); }

}  // namespace kelvaro

// The benchmark's launcher: starts a command N times, one run after the
// other, with posix_spawn, its standard output and error on /dev/null, and
// prints the seconds one run took (the mean over the N runs). A sample taken
// this way does not include the cost of forking the benchmark's own process,
// which is larger than a 4 KiB copy.
//
//   kelvaro_bench_launcher N PATH [ARGUMENT...]   PATH is not looked up in PATH
//   kelvaro_bench_launcher --rss PATH [ARGUMENT...]
//       one run; prints the peak resident set, in KiB, of the command's
//       largest process (the system's count: a run too short to be read
//       from /proc shows it too), in place of the seconds
//   kelvaro_bench_launcher --version               the compiler it was built with
//
// Exits 1, printing nothing, when a run cannot be started or does not exit 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef KELVARO_BENCH_COMPILER
#define KELVARO_BENCH_COMPILER "unknown compiler"
#endif

extern char** environ;

namespace {

int usage() {
  std::fputs("usage: kelvaro_bench_launcher RUNS|--rss PATH [ARGUMENT...]\n", stderr);
  return 2;
}

// Waits for `pid`; whether it exited with status 0. `used` receives what
// it used.
bool exited_cleanly(pid_t pid, rusage& used) {
  int status = 0;
  while (wait4(pid, &status, 0, &used) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(KELVARO_BENCH_COMPILER);
    return 0;
  }
  if (argc < 3) return usage();
  const bool peak_rss = std::strcmp(argv[1], "--rss") == 0;
  char* end = nullptr;
  const long runs = peak_rss ? 1 : std::strtol(argv[1], &end, 10);
  if (!peak_rss && (end == argv[1] || *end != '\0' || runs < 1)) return usage();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  rusage used{};
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) return 1;
    if (!exited_cleanly(pid, used)) return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (peak_rss) {
    std::printf("%ld\n", used.ru_maxrss);
  } else {
    std::printf("%.9f\n", elapsed.count() / static_cast<double>(runs));
  }
  return 0;
}

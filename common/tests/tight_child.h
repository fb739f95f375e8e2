// Runs a piece of a test in a forked child whose address space may grow only a little, so that
// a thread's stack cannot be mapped while small allocations still succeed.
#pragma once
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace qb::test {

// The text body returns in the child, or "exit N" / "signal N" when it ends otherwise.
inline std::string in_tight_child(size_t headroom, const std::function<std::string()>& body) {
  int fd[2];
  if (pipe(fd) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    close(fd[0]);
    alarm(30);
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlimit lim{pages * size_t(sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
    std::string out = setrlimit(RLIMIT_AS, &lim) == 0 ? body() : "setrlimit";
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = write(fd[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    _exit(0);
  }
  close(fd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  if (WEXITSTATUS(st) != 0) return "exit " + std::to_string(WEXITSTATUS(st));
  return got;
}

}  // namespace qb::test

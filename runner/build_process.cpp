/*
 * Starts child processes, waits for them under a time limit and reaps them. Plain commands go
 * through posix_spawn; those with a memory limit or Landlock rules go through fork and exec,
 * because both must be applied inside the child. Either way the child leads its own process group,
 * which the time limits rely on to kill its descendants too. `run_captured` starts, drains and
 * reaps in one call, while `spawn_to_fd` returns a pid that still has to be reaped, which
 * `wait_with_limit` does.
 */
#include "runner/build_process.h"

#include "runner/confine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace qb {

namespace {

// Owns one descriptor. Copying is deleted so it is closed once; `reset` closes it early and leaves
// -1, which the destructor skips.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string_view env_name(std::string_view kv) { return kv.substr(0, kv.find('=')); }

// Inherited variables that `add` sets again are dropped first, so the child does not see both:
// inherited `A=1` with `A=2` in `add` gives just `A=2`.
std::vector<std::string> child_env(const std::vector<std::string>& remove, const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = env_name(kv);
    if (std::find(remove.begin(), remove.end(), key) != remove.end()) continue;
    if (std::any_of(add.begin(), add.end(), [&](const std::string& a) { return env_name(a) == key; })) continue;
    env.emplace_back(kv);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // A group of its own, default signal handling and an empty signal mask for the child.
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    // Group 0 means the child's own pid becomes the group id, which `kill(-pid)` depends on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// The child's argument and environment vectors, as exec wants them.
struct ExecVectors {
  // `envp` and `argv` point into these strings, so the pointers are taken only once both vectors
  // are complete, and the object must outlive the exec call.
  std::vector<std::string> env, args;
  std::vector<char*> envp, argv;
  explicit ExecVectors(const ToolCommand& cmd) : env(child_env(cmd.env_remove, cmd.env_add)) {
    args.push_back(cmd.program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

// Starts the child; returns its pid or the errno of the failure.
int spawn(const ToolCommand& cmd, SpawnSetup& s, pid_t* pid) {
  if (!cmd.cwd.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(&s.fa, cmd.cwd.c_str());
    if (rc != 0) return rc;
  }
  ExecVectors x(cmd);
  if (cmd.program.find('/') != std::string::npos)
    return posix_spawn(pid, cmd.program.c_str(), &s.fa, &s.attr, x.argv.data(), x.envp.data());
  return posix_spawnp(pid, cmd.program.c_str(), &s.fa, &s.attr, x.argv.data(), x.envp.data());
}

int exit_code(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

// The blocking wait after SIGKILL collects the exit status, so no zombie is left and the pid must
// not be used afterwards.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Captured> run_captured(const ToolCommand& cmd, std::optional<std::chrono::milliseconds> limit) {
  // Close-on-exec keeps children started by other threads from inheriting the write ends, which
  // would delay end of file here. The dup2 copies on 1 and 2 do not carry the flag.
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd out_r(po[0]), out_w(po[1]);
  if (::pipe2(pe, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd err_r(pe[0]), err_w(pe[1]);
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&s.fa, err_w.fd, 2);
  pid_t pid = -1;
  if (int rc = spawn(cmd, s, &pid); rc != 0) return err(os_error_text(rc));
  // The parent's own write ends must go, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();

  Captured c;
  auto start = std::chrono::steady_clock::now();
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  // Both pipes are drained together: reading one to its end first could block forever while the
  // child waits on the other, full one.
  while (open > 0) {
    int wait_ms = -1;
    if (limit) {
      auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start);
      if (left.count() < 0) {
        c.timed_out = true;
        break;
      }
      // One extra millisecond makes up for the rounding down, so 0 left waits 1 ms instead of
      // spinning; the cap keeps the value within int.
      wait_ms = int(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        (k == 0 ? c.out : c.err).append(buf, size_t(r));
      } else if (r == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  if (!c.timed_out && limit) {
    // Closed output does not mean the child has ended: the limit holds until it has.
    for (;;) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r < 0) {
        if (errno == EINTR) continue;
        return err(os_error_text(errno));
      }
      if (r == pid) {
        c.status = exit_code(st);
        return c;
      }
      if (std::chrono::steady_clock::now() - start > *limit) {
        c.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (c.timed_out) {
    kill_group_and_reap(pid);
    return c;
  }
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return err(os_error_text(errno));
  }
  c.status = exit_code(st);
  return c;
}

// Looked up here, before a fork, since the child may only make async-signal-safe calls.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current folder: `/a::/b` tries `/a/tool`, `./tool`, `/b/tool`.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return program;  // execve fails with ENOENT, as the search would have
}

namespace {

// fork and exec with the address-space limit set in the child, so the limit holds from the
// compiler's first allocation on. Everything the child needs is prepared before the fork.
Result<Child> fork_limited(const ToolCommand& cmd, int err_fd) {
  ExecVectors x(cmd);
  const std::string program = resolve_program(cmd.program);
  const std::string cwd = cmd.cwd.string();
  rlimit lim{};
  ::getrlimit(RLIMIT_AS, &lim);
  const rlim_t want = static_cast<rlim_t>(cmd.memory_limit);
  // The hard limit is only ever lowered, as raising it needs privileges: with 2 GB in force, a
  // wish for 3 GB leaves 2 GB.
  if (want && (lim.rlim_max == RLIM_INFINITY || want < lim.rlim_max)) lim.rlim_max = want;
  lim.rlim_cur = lim.rlim_max;
  const LandlockRules* landlock = cmd.landlock;

  // A successful exec closes the write end, so the parent reads 0 bytes; a failed step delivers
  // its errno instead.
  int report[2];  // the child writes the errno of a failed exec here
  if (::pipe2(report, O_CLOEXEC) != 0) return err(os_error_text(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err(os_error_text(e));
  }
  if (pid == 0) {
    // `_exit` skips the exit handlers and stdio buffers copied from the parent.
    auto fail = [&](int e) {
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so they are set back to default here.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) fail(errno);
    if (::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    if (want && ::setrlimit(RLIMIT_AS, &lim) != 0) fail(errno);
    // Comes after the null device is opened, so the rules do not apply to those opens.
    if (landlock) {
      if (int e = landlock->restrict_self()) fail(e);
    }
    ::execve(program.c_str(), x.argv.data(), x.envp.data());
    fail(errno);
  }
  ::setpgid(pid, pid);  // also here, so a kill of the group cannot come before the child's own call
  ::close(report[1]);
  // Blocks until the child has either exec'd or failed. The parent's write end has to be closed
  // before this, or the read would not end.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // No `Child` goes back to the caller on this path, so the failed one is reaped here.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return err(os_error_text(child_errno));
  }
  return Child{pid};
}

}  // namespace

// `err_fd` stays open in the parent and remains the caller's to close.
Result<Child> spawn_to_fd(const ToolCommand& cmd, int err_fd) {
  if (cmd.memory_limit || cmd.landlock) return fork_limited(cmd, err_fd);
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, err_fd, 2);
  pid_t pid = -1;
  if (int rc = spawn(cmd, s, &pid); rc != 0) return err(os_error_text(rc));
  return Child{pid};
}

Result<WaitResult> wait_with_limit(Child child, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds poll) {
  // The limit counts from this call, not from the child's start.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(child.pid, &st, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (r == child.pid) return WaitResult{WaitOutcome::Exited, exit_code(st)};
    // Checked after waitpid, so a child that ended during the last sleep still counts as Exited.
    // The limit can be overrun by about one `poll`.
    if (std::chrono::steady_clock::now() - start > limit) {
      kill_group_and_reap(child.pid);
      return WaitResult{WaitOutcome::TimedOut, -1};
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace qb

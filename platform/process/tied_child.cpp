/*
 * Starts child processes from one dedicated thread, so that the kernel's parent-death signal
 * follows that thread and not the caller's. SpawnTiedChild puts a Request that lives on its own
 * stack into the queue and blocks; the thread takes it, runs Spawn and sets done, and both sides
 * share one mutex and condition variable. Spawn forks, and the child reports a failed step as an
 * errno through a close-on-exec pipe, where end of file stands for a successful exec.
 */
#include "platform/process/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::process {

namespace {

// Belongs to the waiting caller: path and argv point into that caller's data, so the spawning
// thread may touch it only until it sets done.
struct Request {
  const char* path = nullptr;
  char** argv = nullptr;
  pid_t pid = 0;
  int error = 0;
  bool done = false;
};

// Between fork and exec only async-signal-safe calls: the parent has other threads.
[[noreturn]] void ExecChild(const Request& r, pid_t parent, int reportFd) {
  int e = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) e = errno;
  // The host may have ended before the death signal was armed.
  if (e == 0 && getppid() != parent) _exit(127);
  if (e == 0) {
    // Ignored signals stay ignored and the mask is kept across exec, so without this reset the new
    // program could miss even the SIGTERM that ties it to the host.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A terminal's signals to the host do not reach the child behind the host's back.
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
      e = errno;
    } else {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (reportFd <= 2) _exit(127);
      // Everything above stderr goes but the report pipe, which closes itself on exec.
      if ((reportFd > 3 && close_range(3, static_cast<unsigned>(reportFd - 1), 0) != 0) ||
          close_range(static_cast<unsigned>(reportFd + 1), ~0u, 0) != 0) {
        e = errno;
      }
    }
  }
  if (e == 0) {
    char* envp[] = {nullptr};
    execve(r.path, r.argv, envp);
    e = errno;
  }
  ssize_t n = write(reportFd, &e, sizeof e);
  (void)n;
  _exit(127);
}

void Spawn(Request& r) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    r.error = errno;
    return;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) ExecChild(r, parent, report[1]);
  close(report[1]);
  if (pid < 0) {
    r.error = errno;
    close(report[0]);
    return;
  }
  // Nothing to read means the exec went through.
  int childError = 0;
  ssize_t n;
  do {
    n = read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A full errno means the child is on its way to _exit, so it is reaped here and leaves no
  // zombie; a started child is not waited for.
  if (n == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.error = childError ? childError : ECHILD;
    return;
  }
  r.pid = pid;
}

// The forking thread. Never destroyed: its end would signal every child it started.
struct Spawner {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Request*> queue;

  [[noreturn]] void Run() {
    for (;;) {
      Request* r;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !queue.empty(); });
        r = queue.front();
        queue.pop_front();
      }
      Spawn(*r);
      // Forking outside the mutex lets other callers queue meanwhile. notify_all is needed because
      // callers and this thread wait on the same variable with different conditions, and a single
      // wake-up could reach the wrong one.
      std::lock_guard<std::mutex> lock(mutex);
      r->done = true;
      cv.notify_all();
    }
  }
};

// Starts the thread once, on first use. A failed start is remembered, so later calls get the same
// errno and do not try again.
Spawner* TheSpawner(int* error) {
  static Spawner* spawner = nullptr;
  static int startError = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* s = new Spawner;
    try {
      std::thread([s] { s->Run(); }).detach();
      spawner = s;
    } catch (const std::system_error& e) {
      delete s;
      startError = e.code().value() ? e.code().value() : EAGAIN;
    }
  });
  if (!spawner) *error = startError;
  return spawner;
}

}  // namespace

pid_t SpawnTiedChild(const std::string& binary, const std::vector<std::string>& args,
                     int* error) {
  int ignored = 0;
  if (!error) error = &ignored;
  *error = 0;
  Spawner* spawner = TheSpawner(error);
  if (!spawner) return 0;
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  Request r;
  r.path = binary.c_str();
  r.argv = argv.data();
  std::unique_lock<std::mutex> lock(spawner->mutex);
  spawner->queue.push_back(&r);
  spawner->cv.notify_all();
  spawner->cv.wait(lock, [&r] { return r.done; });
  *error = r.error;
  return r.error ? 0 : r.pid;
}

}  // namespace platform::process

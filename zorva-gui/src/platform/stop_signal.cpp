#include "platform/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zorva::gui {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> g_signal{0};
// The handler's pipe, open for the whole process: a signal that comes while
// the watch ends still finds it. A byte 1 says a signal came, 0 ends the
// watch.
int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, sig)) {
    // The second one: the user will not wait for the ordered end.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  }
  const char one = 1;
  if (g_pipe[1] >= 0) (void)!write(g_pipe[1], &one, 1);
  errno = saved;
}

void send(char byte) {
  while (write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

StopSignal::StopSignal(std::function<void()> wake) {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  if (g_pipe[0] >= 0) {
    // The reading end waits; the handler's end never blocks.
    fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    watch_ = std::jthread([wake = std::move(wake)] {
      for (;;) {
        char byte = 0;
        const ssize_t n = read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        wake();
      }
    });
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

StopSignal::~StopSignal() {
  if (!watch_.joinable()) return;
  send(0);
  watch_.join();
}

int StopSignal::received() { return g_signal.load(); }

void StopSignal::end_by_it() {
  const int sig = g_signal.load();
  if (sig == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

}  // namespace zorva::gui

// A mutex for critical sections of a few microseconds that threads of one
// transfer share (a session's thread and its pool jobs).
#pragma once

#include <chrono>
#include <mutex>

namespace zorva::rt {

// Spins for a few microseconds before it sleeps. A thread that sleeps on a
// held lock is woken only after the holder lets go, and on a loaded machine
// it then waits for a CPU, often a whole scheduler slice: for a session's
// thread that is a stall of every file behind it, for a lock that was held
// for a microsecond. A holder that is not running (preempted) is not waited
// for long: past the spin this sleeps as std::mutex does.
class BriefMutex {
 public:
  void lock() {
    if (m_.try_lock()) return;
    if (!spin_for_it()) m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(10);
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  bool spin_for_it() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
      for (int i = 0; i < 32; ++i) relax();
      if (m_.try_lock()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  std::mutex m_;
};

}  // namespace zorva::rt

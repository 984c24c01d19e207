/*
 * One thread blocks reading a signalfd and turns each signal into flags that the dispatcher polls,
 * plus calls on the queue and input. The first stop signal ends that loop, and the same thread
 * becomes a watchdog that Finished() releases.
 */
#include "ListenSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "ServiceSignals.h"

namespace lp::host {

SignalThread::SignalThread(Input& input_, MessageQueue& queue_, std::chrono::seconds limit_)
    : input(input_), queue(queue_), limit(limit_) {
  sigset_t signals = ServiceSignals();
  signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  thread = std::thread([this] { Run(); });
}

SignalThread::~SignalThread() {
  // Must come before the SIGHUP below: with the flag unset, Run would take it for a reload and
  // read again, and join would hang.
  Finished();
  // Wakes the thread out of its read with a signal of its own.
  pthread_kill(thread.native_handle(), SIGHUP);
  thread.join();
  close(signalFd);
}

void SignalThread::Finished() {
  std::lock_guard lock(mutex);
  finished = true;
  changed.notify_all();
}

void SignalThread::Run() {
  signalfd_siginfo info{};
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (IsFinished()) return;
    if (info.ssi_signo == SIGHUP) {
      reload = true;
      queue.Wake();
      continue;
    }
    if (stopping) continue;
    std::cerr << "logicprocessor: " << (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM")
              << ", finishing: what was received is stored" << std::endl;
    // Set before `stopping`, or the dispatcher could compute its deadline from the zero time and
    // give up at once.
    stoppedAt = Clock::now();
    stopping = true;
    input.Stop();
    queue.Close();
    Watch();
    return;
  }
}

bool SignalThread::IsFinished() {
  std::lock_guard lock(mutex);
  return finished;
}

void SignalThread::Watch() {
  std::unique_lock lock(mutex);
  // With a limit of 30 s this waits 32, so a dispatcher that is not stuck inside a batch gives up
  // first.
  if (changed.wait_for(lock, limit + std::chrono::seconds(2), [&] { return finished; })) return;
  std::cerr << "logicprocessor: the batch in hand was not stored within " << limit.count()
            << " s of the signal (the archive does not answer); ending now, " << queue.Counters().depth
            << " received messages and the batch in hand not stored" << std::endl;
  std::_Exit(1);
}

}  // namespace lp::host

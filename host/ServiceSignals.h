// The signals the long-running commands (listen, serve, run) take themselves:
// SIGINT and SIGTERM end them, SIGHUP reads the configuration again. Each
// blocks them in every thread and waits for them in one place.
#pragma once

#include <signal.h>

namespace lp::host {

inline sigset_t ServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace lp::host

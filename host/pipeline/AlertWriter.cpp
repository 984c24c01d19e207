/*
 * Moves alert batches from the calling threads to one writer thread through a byte-bounded queue.
 * Write appends under the mutex, and Run takes the front batch and writes it with the mutex
 * released, so a stalled output blocks only the writer. Finish or the destructor ends the thread
 * once the queue is empty.
 */
#include "pipeline/AlertWriter.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace lp::host {

AlertSink::AlertSink(std::FILE* file_, size_t mostBytes_, std::function<bool()> waitWhile_)
    : file(file_), mostBytes(mostBytes_), waitWhile(std::move(waitWhile_)), writer([this] { Run(); }) {}

AlertSink::~AlertSink() {
  // Finish has already joined or detached the thread.
  if (!writer.joinable()) return;
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  writer.join();
}

void AlertSink::Write(std::string_view xml) {
  if (xml.empty()) return;
  {
    std::unique_lock lock(mutex);
    // An empty queue accepts a batch of any size. The bytes being written still count: with a
    // limit of 100, 60 being written and 30 queued, a batch of 20 is refused.
    const auto full = [&] { return !failed && !waiting.empty() && waitingBytes + xml.size() > mostBytes; };
    while (waitWhile && full() && waitWhile()) {
      // The timeout asks `waitWhile` again even when no write completes. It runs with the mutex
      // held, so it must not call the sink.
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (failed || (!waiting.empty() && waitingBytes + xml.size() > mostBytes)) {
      ++dropped;
      if (!failed && !fullSaid) {
        // Said once: the output does not keep up (a reader that stalled).
        std::cerr << ("logicprocessor: the alert output does not take the alerts (" + std::to_string(waitingBytes) +
                      " bytes wait); batches of alerts are dropped and counted, rows still go to the archive\n")
                  << std::flush;
        fullSaid = true;
      }
      return;
    }
    waiting.emplace_back(xml);
    waitingBytes += xml.size();
  }
  // Writer, Write and Finish share this condition variable; notify_one could wake the wrong one.
  changed.notify_all();
}

void AlertSink::Run() {
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [&] { return !waiting.empty() || stopping; });
    if (waiting.empty()) return;  // stopping, and everything is written
    std::string xml = std::move(waiting.front());
    waiting.pop_front();
    writing = true;
    lock.unlock();
    const bool written = std::fwrite(xml.data(), 1, xml.size(), file) == xml.size() &&
                         std::fputc('\n', file) != EOF && std::fflush(file) == 0;
    const int error = errno;
    lock.lock();
    writing = false;
    waitingBytes -= xml.size();
    if (!written && !failed) {
      std::cerr << (std::string("logicprocessor: cannot write the alerts: ") + std::strerror(error) + "\n") << std::flush;
      failed = true;
      // The 1 is the batch just taken off the queue.
      dropped += 1 + waiting.size();
      waiting.clear();
      waitingBytes = 0;
    }
    changed.notify_all();
  }
}

bool AlertSink::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // A failed write also empties the queue and ends this wait; Failed tells the cases apart.
  const bool done = changed.wait_for(lock, limit, [&] { return waiting.empty() && !writing; });
  if (done) {
    stopping = true;
    lock.unlock();
    changed.notify_all();
    writer.join();
    return true;
  }
  dropped += waiting.size();
  writer.detach();  // blocked in a write the output does not take
  return false;
}

bool AlertSink::Failed() const {
  std::lock_guard lock(mutex);
  return failed;
}

uint64_t AlertSink::BatchesDropped() const {
  std::lock_guard lock(mutex);
  return dropped;
}

}  // namespace lp::host

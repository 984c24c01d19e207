// What a connection's bytes pass through between its socket and the framer:
// a TLS session (net/Tls.h). Plain TCP connections have none.
//
// Contract:
//  1. a session is made for one accepted, non-blocking socket and owns
//     nothing of it: the server closes the socket after the session is gone;
//  2. Read moves the session on (its handshake first) and never blocks;
//  3. the texts it gives on failure name what went wrong and never carry a
//     secret (no key, no certificate contents).
#pragma once

#include <poll.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace lp::host {

class StreamSession {
 public:
  enum class Status {
    Data,    // `bytes` bytes of the peer's stream are in the buffer
    Again,   // nothing now: wait for the socket (Events says how)
    Ended,   // the peer closed the stream
    Failed,  // the handshake or the stream failed: `error` says why
  };
  struct ReadResult {
    Status status = Status::Again;
    size_t bytes = 0;
  };

  StreamSession() = default;
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;
  virtual ~StreamSession() = default;

  // Up to `size` bytes of the peer's stream into `buffer`.
  virtual ReadResult Read(char* buffer, size_t size, std::string& error) = 0;
  // The poll events the session waits for: POLLIN, with POLLOUT while its
  // handshake has bytes the socket did not take yet.
  virtual short Events() const = 0;
  // Whether the handshake is done; before, the handshake timeout applies.
  virtual bool Established() const = 0;
  // Whether bytes already taken off the socket wait to be read, so that
  // polling the socket would not show them.
  virtual bool HasBuffered() const = 0;
  // Says goodbye to the peer, as far as the socket takes it without waiting.
  virtual void Close() = 0;
};

// Makes the session of a newly accepted socket.
using SessionFactory = std::function<std::unique_ptr<StreamSession>(int fd)>;

}  // namespace lp::host

// Framing of syslog messages on the network.
//
// TCP (RFC 6587): each frame is either octet-counted, MSG-LEN SP MSG where
// MSG-LEN is a decimal without leading zero, or ends at LF (non-transparent
// framing; a CR before the LF is dropped). The two are told apart per frame
// by its first byte, so a sender may mix them. A frame longer than the limit
// is handed out in pieces of the limit's size; nothing is dropped.
//
// UDP (RFC 5426): one datagram is one message; a trailing LF, CR LF or NUL
// that some senders add is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lp::host {

class StreamFramer {
 public:
  using FrameHandler = std::function<void(std::string_view frame)>;

  explicit StreamFramer(size_t maxFrame = 1u << 20);

  // Takes the next bytes of the stream; calls `onFrame` for each frame they complete.
  void Feed(std::string_view bytes, const FrameHandler& onFrame);
  // The stream ended: what is left (an unterminated line, a short counted
  // frame) is handed out as a last frame.
  void Finish(const FrameHandler& onFrame);

  // Bytes waiting for the rest of their frame.
  size_t Pending() const { return pending.size(); }

 private:
  size_t maxFrame;
  std::string pending;
  // Bytes at the start of `pending` known to hold no LF (a line being received).
  size_t scanned = 0;
  // Inside an octet-counted frame: bytes of it still to come.
  size_t counted = 0;
  bool inCounted = false;
};

// The message of one datagram.
std::string_view DatagramMessage(std::string_view datagram);

}  // namespace lp::host

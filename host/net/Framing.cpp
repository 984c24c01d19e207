#include "net/Framing.h"

namespace lp::host {

StreamFramer::StreamFramer(size_t maxFrame_) : maxFrame(maxFrame_ == 0 ? 1 : maxFrame_) {}

void StreamFramer::Feed(std::string_view bytes, const FrameHandler& onFrame) {
  pending.append(bytes);
  size_t pos = 0;
  while (pos < pending.size()) {
    std::string_view rest(pending.data() + pos, pending.size() - pos);
    if (inCounted) {
      const size_t take = counted < maxFrame ? counted : maxFrame;
      if (rest.size() < take) break;
      onFrame(rest.substr(0, take));
      pos += take;
      counted -= take;
      if (counted == 0) inCounted = false;
      continue;
    }
    if (rest[0] >= '1' && rest[0] <= '9') {
      // MSG-LEN SP: at most 10 digits before the space.
      size_t i = 0;
      size_t length = 0;
      while (i < rest.size() && i < 11 && rest[i] >= '0' && rest[i] <= '9') {
        length = length * 10 + static_cast<size_t>(rest[i] - '0');
        ++i;
      }
      if (i == rest.size() && i < 11) break;  // the count is not complete yet
      if (i <= 10 && rest[i] == ' ') {
        pos += i + 1;
        counted = length;
        inCounted = true;
        continue;
      }
      // Digits not followed by a space: a line that begins with a number.
    }
    // Bytes of this frame already searched in an earlier Feed are not searched
    // again, so a line that trickles in byte by byte costs linear time.
    size_t nl = rest.find('\n', pos == 0 ? scanned : 0);
    if (nl == std::string_view::npos) {
      if (rest.size() > maxFrame) {
        onFrame(rest.substr(0, maxFrame));
        pos += maxFrame;
        scanned = 0;
        continue;
      }
      scanned = rest.size();
      break;
    }
    scanned = 0;
    std::string_view frame = rest.substr(0, nl);
    if (!frame.empty() && frame.back() == '\r') frame.remove_suffix(1);
    if (frame.size() > maxFrame) {
      onFrame(frame.substr(0, maxFrame));
      pos += maxFrame;
      continue;
    }
    onFrame(frame);
    pos += nl + 1;
  }
  pending.erase(0, pos);
  // After a burst of long frames the buffer gives its memory back: an idle
  // connection keeps a few KiB, not the longest frame it ever carried.
  constexpr size_t kKeptCapacity = 64u << 10;
  if (pending.capacity() > kKeptCapacity && pending.size() <= kKeptCapacity / 2) pending.shrink_to_fit();
}

void StreamFramer::Finish(const FrameHandler& onFrame) {
  std::string_view rest(pending);
  if (!inCounted && !rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  while (!rest.empty()) {  // a short count left alone may still exceed a tiny limit
    onFrame(rest.substr(0, maxFrame));
    rest.remove_prefix(rest.size() < maxFrame ? rest.size() : maxFrame);
  }
  pending.clear();
  scanned = 0;
  inCounted = false;
  counted = 0;
}

std::string_view DatagramMessage(std::string_view datagram) {
  while (!datagram.empty() &&
         (datagram.back() == '\n' || datagram.back() == '\r' || datagram.back() == '\0')) {
    datagram.remove_suffix(1);
  }
  return datagram;
}

}  // namespace lp::host

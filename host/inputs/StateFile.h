// The small state files of the inputs (file positions, the journal's
// cursor): written whole beside the old one, flushed to the disk, then
// renamed over it, so a crash leaves the old state or the new, never half.
#pragma once

#include <string>

namespace lp::host {

// Replaces `path` with `text`. False, with the reason in `error`, when it
// cannot be written (the old file is left as it was).
bool ReplaceStateFile(const std::string& path, const std::string& text, std::string& error);

// The whole of `path`; empty when it does not exist or cannot be read.
std::string ReadStateFile(const std::string& path);

}  // namespace lp::host

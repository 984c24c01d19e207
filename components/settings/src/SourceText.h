// The text of a configuration file, for turning positions into the line and
// column that a person sees.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lp::settings {

// A place in a file: 1-based line and column, the column counted in
// characters (not bytes).
struct Place {
  int line = 0;
  int column = 0;
};

class SourceText {
 public:
  explicit SourceText(std::string_view text);

  std::string_view Text() const { return text_; }

  // The place of byte `offset` (clamped to the end of the text).
  Place PlaceAt(size_t offset) const;

  // The byte offset in the file of byte `valueOffset` of the scalar whose node
  // starts at `nodeOffset` (where its anchor, tag, quote or block indicator
  // stands) and whose value is `value`. Follows quotes, escapes, folded lines
  // and block indentation; nothing when the text there cannot be matched
  // with the value.
  std::optional<size_t> ScalarOffset(size_t nodeOffset, std::string_view value, size_t valueOffset) const;

 private:
  // Characters (bytes that begin a UTF-8 sequence) in text_[0, offset).
  size_t CharactersBefore(size_t offset) const;

  static constexpr size_t kBlock = 256;
  std::string_view text_;
  std::vector<size_t> lineStarts_;
  // blockCharacters_[k] = CharactersBefore(k * kBlock), so that a place costs
  // at most one block of counting however long its line is.
  std::vector<size_t> blockCharacters_;
};

}  // namespace lp::settings

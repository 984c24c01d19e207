/*
 * Checks YAML nodes against the shape a caller expects and collects the mistakes with their line
 * and column. A reader that meets a wrong value records it through Error and returns nothing or an
 * empty list, so the caller can go on and one run reports many mistakes. Every reader counts its
 * values through Touch, which bounds the work that repeated aliases can cause. Passing either
 * bound throws StopReading, after which the recorded errors are still there for TakeErrors.
 */
#include "YamlReader.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "Suggestion.h"

namespace lp::settings {
namespace {

constexpr size_t kMaxErrors = 500;
// Values read (aliases count every time they are used).
constexpr size_t kMaxValues = 1'000'000;
constexpr size_t kMaxNameLength = 255;

}  // namespace

// The cut counts bytes: a text of 60 is shown whole, one of 61 as its first 60 and three dots.
std::string Quote(std::string_view text) {
  constexpr size_t kShown = 60;
  std::string out = "'";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.push_back('\'');
  return out;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20, so
    // UTF-8 letters would count as controls without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// ---- errors ---------------------------------------------------------------

void YamlReader::Error(Spot spot, std::string message) {
  Place place = source_.PlaceAt(spot.offset);
  // With 500 mistakes recorded, the next call stores this closing message instead of its own and
  // throws. Callers must therefore expect Error not to return.
  if (errors_.size() >= kMaxErrors) {
    errors_.push_back({file_, place.line, place.column,
                       "more than " + std::to_string(kMaxErrors) + " mistakes; the rest are not shown"});
    throw StopReading{};
  }
  errors_.push_back({file_, place.line, place.column, std::move(message)});
}

Spot YamlReader::SpotOf(const YAML::Node& node, Spot fallback) const {
  // A node without content has the mark of whatever token follows it, so
  // mistakes about it are reported at its key.
  if (!node.IsDefined() || node.IsNull()) return fallback;
  YAML::Mark mark = node.Mark();
  // yaml-cpp gives a node without a known position a mark of -1, which would become a huge offset
  // in the cast below.
  if (mark.pos < 0) return fallback;
  return Spot{static_cast<size_t>(mark.pos)};
}

// The millionth value still passes and the next one stops the reading. The error goes to the start
// of the file, since no single value is to blame. If the error list is already full, Error throws
// StopReading itself, with the same effect.
void YamlReader::Touch() {
  if (++values_ > kMaxValues) {
    values_ = 0;  // the error below must not recurse
    Error(Spot{0}, "the configuration holds more than " + std::to_string(kMaxValues) +
                           " values (is an alias repeated too often?)");
    throw StopReading{};
  }
}

std::vector<ConfigError> YamlReader::TakeErrors() {
  // The sort is stable, so mistakes at the same place stay in the order they were reported.
  std::stable_sort(errors_.begin(), errors_.end(), [](const ConfigError& a, const ConfigError& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  // Moves the list out of the reader, so call this once, when reading is over.
  return std::move(errors_);
}

// ---- shapes ---------------------------------------------------------------

std::string YamlReader::Describe(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "nothing";
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  return Quote(node.Scalar());
}

std::optional<Fields> YamlReader::ReadMap(const Value& value, std::string_view what,
                                      std::span<const std::string_view> allowed) {
  Touch();
  if (!value.node.IsMap()) {
    Error(value.place, std::string(what) + ": expected a mapping of keys, found " + Describe(value.node));
    return std::nullopt;
  }
  // A bad key is reported and skipped, not fatal: the result holds only allowed keys, each once,
  // and may lack some that the file tried to give. Only a value that is no mapping gives nothing.
  std::vector<Field> fields;
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    Touch();
    Spot keyPlace = SpotOf(it->first, value.place);
    if (!it->first.IsScalar()) {
      Error(keyPlace, std::string(what) + ": expected a key, found " + Describe(it->first));
      continue;
    }
    const std::string& key = it->first.Scalar();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      std::string expected;
      for (auto name : allowed) expected += (expected.empty() ? "" : ", ") + std::string(name);
      Error(keyPlace, "unknown key " + Quote(key) + " in " + std::string(what) + Suggestion(key, allowed) +
                          " (expected one of: " + expected + ")");
      continue;
    }
    auto same = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    // The first occurrence wins; the later value is dropped unread.
    if (same != fields.end()) {
      Error(keyPlace, Quote(key) + " is given twice in " + std::string(what) + " (first at line " +
                          std::to_string(LineOf(same->keyPlace)) + ")");
      continue;
    }
    // A key with an empty value passes its own place on, so a later complaint about that value
    // points at the key.
    fields.push_back(Field{key, keyPlace, Value{it->second, SpotOf(it->second, keyPlace)}});
  }
  return Fields(std::move(fields));
}

std::vector<Value> YamlReader::ReadList(const Value& value, std::string_view what) {
  Touch();
  std::vector<Value> items;
  // A wrong shape and an empty list both return no items; only the recorded error tells them
  // apart.
  if (!value.node.IsSequence()) {
    Error(value.place, std::string(what) + ": expected a list, found " + Describe(value.node));
    return items;
  }
  for (const auto& item : value.node) {
    Touch();
    items.push_back(Value{item, SpotOf(item, value.place)});
  }
  return items;
}

std::optional<std::string> YamlReader::ReadText(const Value& value, std::string_view what) {
  Touch();
  // Any scalar will do, quoted or not: a bare 12 or true is read as the text it is written with.
  if (!value.node.IsScalar()) {
    Error(value.place, std::string(what) + ": expected a text, found " + Describe(value.node));
    return std::nullopt;
  }
  return value.node.Scalar();
}

std::optional<bool> YamlReader::ReadBool(const Value& value, std::string_view what) {
  Touch();
  // A quoted "true" is a text, not a boolean.
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
  }
  Error(value.place, std::string(what) + ": expected true or false, found " + Describe(value.node));
  return std::nullopt;
}

std::optional<int64_t> YamlReader::ReadInteger(const Value& value, std::string_view what, int64_t min,
                                           int64_t max) {
  Touch();
  std::string range = std::to_string(min) + " to " + std::to_string(max);
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    int64_t number = 0;
    // from_chars takes a minus sign but no plus sign or leading blanks, and stops at the first
    // character that does not fit: "12x" ends before the x and is reported as no whole number.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // When digits overflow int64_t, from_chars still moves past all of them and sets ec, so a
    // number that is too long is reported as out of range. The test for empty text is needed
    // because there the end matches without a digit read.
    if (!text.empty() && end == text.data() + text.size()) {
      if (ec == std::errc() && number >= min && number <= max) return number;
      Error(value.place, std::string(what) + ": " + text + " is out of range; expected " + range);
      return std::nullopt;
    }
  }
  Error(value.place, std::string(what) + ": expected a whole number from " + range + ", found " +
                         Describe(value.node));
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string, Spot>>> YamlReader::ReadTexts(const Value& value,
                                                                             std::string_view what) {
  std::vector<std::pair<std::string, Spot>> texts;
  if (value.node.IsScalar()) {
    texts.emplace_back(value.node.Scalar(), value.place);
    Touch();
    return texts;
  }
  // This must be checked before ReadList, whose empty answer for a wrong shape would pass here as
  // a valid empty list.
  if (!value.node.IsSequence()) {
    Touch();
    Error(value.place, std::string(what) + ": expected a list of texts, found " + Describe(value.node));
    return std::nullopt;
  }
  bool ok = true;
  // All items are read even after a bad one, so each gets its own error, but a single bad item
  // voids the whole result. Items are counted by both ReadList and ReadText: three texts add 1 + 3
  // + 3 = 7 values.
  for (const auto& item : ReadList(value, what)) {
    if (auto text = ReadText(item, what)) {
      texts.emplace_back(std::move(*text), item.place);
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return texts;
}

std::optional<std::string> YamlReader::ReadName(const Value& value, std::string_view what) {
  auto name = ReadText(value, what);
  if (!name) return std::nullopt;
  if (name->empty()) {
    Error(value.place, std::string(what) + ": expected a name, found an empty text");
    return std::nullopt;
  }
  if (HasControl(*name)) {
    Error(value.place, std::string(what) + ": a name cannot hold control characters (tabs, line breaks)");
    return std::nullopt;
  }
  // The limit is in characters: 255 two-byte letters pass although they take 510 bytes.
  if (CharacterCount(*name) > kMaxNameLength) {
    Error(value.place, std::string(what) + ": a name is at most " + std::to_string(kMaxNameLength) +
                           " characters long");
    return std::nullopt;
  }
  return name;
}

std::optional<size_t> YamlReader::ChooseWord(const Value& value, std::string_view what,
                                             std::span<const std::string_view> words) {
  auto text = ReadText(value, what);
  if (!text) return std::nullopt;
  // Only the file's text is lowered, so an entry of words with a capital could never match. The
  // index returned is what ReadWord uses to pick the meaning.
  std::string lower = AsciiLower(*text);
  for (size_t i = 0; i < words.size(); ++i) {
    if (lower == words[i]) return i;
  }
  std::string expected;
  for (size_t i = 0; i < words.size(); ++i) {
    // For three words, the second is preceded by ", " and the third by " or ", giving "a, b or c".
    if (i > 0) expected += i + 1 == words.size() ? " or " : ", ";
    expected += words[i];
  }
  Error(value.place, std::string(what) + ": expected " + expected + ", found " + Quote(*text));
  return std::nullopt;
}

}  // namespace lp::settings

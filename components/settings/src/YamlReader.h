// The typed readers of the configuration's YAML values: each checks the shape
// of one value, reports a mistake at its place in the file and answers
// nothing when the value is not what was expected.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SourceText.h"
#include "logicprocessor/common/Ascii.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::settings {

using lp::text::AsciiLower;

// Thrown to stop reading once a bound is passed; the error is already recorded.
struct StopReading {};

// A place in the file as a byte offset; turned into a line and a column only
// when a mistake is reported there.
struct Spot {
  size_t offset = 0;
};

// A value in the file with the place to report about it.
struct Value {
  YAML::Node node;
  Spot place;
};

// One key of a mapping.
struct Field {
  std::string key;
  Spot keyPlace;
  Value value;
};

class Fields {
 public:
  explicit Fields(std::vector<Field> fields) : fields_(std::move(fields)) {}
  const Field* Find(std::string_view key) const {
    for (const auto& field : fields_) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }

 private:
  std::vector<Field> fields_;
};

// One of the words a choose-one-word value accepts, and what it stands for.
template <typename T>
struct Word {
  std::string_view word;  // lower case; the file may write it in any case
  T meaning;
};

// 'text', cut short when long, for messages.
std::string Quote(std::string_view text);
bool HasControl(std::string_view text);
// Characters, not bytes, of a UTF-8 text.
size_t CharacterCount(std::string_view text);

class YamlReader {
 public:
  YamlReader(std::string_view text, std::string file) : source_(text), file_(std::move(file)) {}

  // Errors.
  void Error(Spot place, std::string message);
  int LineOf(Spot spot) const { return source_.PlaceAt(spot.offset).line; }
  Spot SpotOf(const YAML::Node& node, Spot fallback) const;
  // Counts one value read; stops reading past the bound on values.
  void Touch();

  // Shapes.
  static std::string Describe(const YAML::Node& node);
  std::optional<Fields> ReadMap(const Value& value, std::string_view what,
                                std::span<const std::string_view> allowed);
  std::vector<Value> ReadList(const Value& value, std::string_view what);
  std::optional<std::string> ReadText(const Value& value, std::string_view what);
  std::optional<bool> ReadBool(const Value& value, std::string_view what);
  std::optional<int64_t> ReadInteger(const Value& value, std::string_view what, int64_t min, int64_t max);
  // A list of texts, or one text standing for a list of one.
  std::optional<std::vector<std::pair<std::string, Spot>>> ReadTexts(const Value& value, std::string_view what);
  std::optional<std::string> ReadName(const Value& value, std::string_view what);
  // One of `words`, in any case: "what: expected a, b or c, found 'x'" otherwise.
  template <typename T>
  std::optional<T> ReadWord(const Value& value, std::string_view what, std::initializer_list<Word<T>> words) {
    std::vector<std::string_view> spelled;
    for (const auto& word : words) spelled.push_back(word.word);
    auto chosen = ChooseWord(value, what, spelled);
    if (!chosen) return std::nullopt;
    return (words.begin() + *chosen)->meaning;
  }

  const SourceText& Source() const { return source_; }
  const std::string& File() const { return file_; }
  // The mistakes found, in the order of their places in the file.
  std::vector<ConfigError> TakeErrors();

 private:
  std::optional<size_t> ChooseWord(const Value& value, std::string_view what, std::span<const std::string_view> words);

  SourceText source_;
  std::string file_;
  std::vector<ConfigError> errors_;
  size_t values_ = 0;
};

}  // namespace lp::settings

// inputs: kafka and outputs: kafka, read by `logicprocessor run` and `listen`.
#include "ConfigState.h"
#include "Reading.h"
#include "logicprocessor/settings/Service.h"

namespace lp::settings {
namespace {

// A non-empty text without control characters, or nothing (the error said).
std::optional<std::string> ReadPlainText(Reading& r, const Value& value, const std::string& what) {
  auto text = r.ReadText(value, what);
  if (!text) return std::nullopt;
  // An empty value is refused under the same message as one with control characters, so a caller
  // that gets a text back can store it without checks of its own.
  if (text->empty() || HasControl(*text)) {
    r.Error(value.place, what + ": expected a text without control characters");
    return std::nullopt;
  }
  return text;
}

// options: a mapping of the client library's own settings, each value a text
// (numbers and booleans are written as YAML scalars and passed as written).
void ReadClientOptions(Reading& r, const Value& value, std::vector<std::pair<std::string, std::string>>& out) {
  // The names here belong to the client library and form no fixed list for ReadMap, so the mapping
  // is walked by hand and only a few names are refused below.
  if (!value.node.IsMap()) {
    r.Error(value.place, "options: expected a mapping of client settings, found " + YamlReader::Describe(value.node));
    return;
  }
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    r.Touch();
    const Spot keyPlace = r.SpotOf(it->first, value.place);
    if (!it->first.IsScalar() || it->first.Scalar().empty() || HasControl(it->first.Scalar())) {
      r.Error(keyPlace, "options: expected a setting name");
      continue;
    }
    const std::string key = it->first.Scalar();
    // Settings the program owns: the group, the brokers and the commits are
    // what exactly-once storing rests on.
    if (key == "group.id" || key == "bootstrap.servers" || key == "enable.auto.commit" ||
        key == "enable.auto.offset.store" || key == "metadata.broker.list") {
      // metadata.broker.list is the library's other name for bootstrap.servers, so both are
      // refused; otherwise an option could replace the brokers read from the `brokers` key.
      r.Error(keyPlace, "options: " + Quote(key) + " is set by the program (use brokers and group)");
      continue;
    }
    // A value that fails is left out after its error and the loop goes on, so one reading reports
    // the mistakes of the later options too. Accepted pairs keep the order of the mapping.
    if (auto text = ReadPlainText(r, Value{it->second, r.SpotOf(it->second, keyPlace)}, "options: " + key)) {
      out.emplace_back(key, *text);
    }
  }
}

// Used for both the input and the output. An empty result means that an error was reported, so no
// snapshot carries it: ReadConfiguration hands one out only when there are no errors. A missing
// key has no place of its own, so that error points at `place`, the kafka mapping.
std::string ReadBrokers(Reading& r, const Fields& fields, const Spot& place) {
  const Field* brokers = fields.Find("brokers");
  if (!brokers) {
    r.Error(place, "kafka: needs 'brokers' (host:port, comma separated)");
    return {};
  }
  auto text = ReadPlainText(r, brokers->value, "brokers");
  return text ? *text : std::string();
}

}  // namespace

// Reads on after a mistake so that the errors of the whole mapping come out together. The settings
// are gathered in a local and moved into `service` at the end, even when some of them failed; the
// reported errors then keep the snapshot from being used.
void ReadKafkaInput(Reading& r, const Field& field, ServiceSettings& service) {
  constexpr std::string_view kKeys[] = {"brokers", "topics", "group", "format", "commit_interval_ms", "options"};
  auto fields = r.ReadMap(field.value, "kafka", kKeys);
  if (!fields) return;
  KafkaInputSettings kafka;
  kafka.brokers = ReadBrokers(r, *fields, field.value.place);
  if (const Field* topics = fields->Find("topics")) {
    if (auto names = r.ReadTexts(topics->value, "topics")) {
      for (const auto& [name, place] : *names) {
        // Each name comes with its own place, so the error points at the item in the list rather
        // than at `topics`.
        if (name.empty() || HasControl(name)) {
          r.Error(place, "topics: expected a topic name");
        } else {
          kafka.topics.push_back(name);
        }
      }
    }
  }
  // Tests the result, not the key: it covers a missing `topics`, an empty list and a list whose
  // names were all refused. In the last case this error comes on top of those for the names.
  if (kafka.topics.empty()) r.Error(field.value.place, "kafka: needs 'topics' (one topic or a list)");
  if (const Field* group = fields->Find("group")) {
    // Here the key's presence decides, so a refused group value gets its own error without a
    // second one saying that the group is missing.
    if (auto text = ReadPlainText(r, group->value, "group")) kafka.group = *text;
  } else {
    r.Error(field.value.place, "kafka: needs 'group' (the consumer group the instances share)");
  }
  if (const Field* format = fields->Find("format")) {
    using F = KafkaInputSettings::Format;
    if (auto chosen = r.ReadWord<F>(format->value, "format", {{"syslog", F::Syslog}, {"w3c", F::W3c}, {"json", F::Json}})) {
      kafka.format = *chosen;
    }
  }
  if (const Field* interval = fields->Find("commit_interval_ms")) {
    // The upper bound is one day, 86,400,000 ms, which fits a 32-bit int, so the cast below loses
    // nothing.
    if (auto ms = r.ReadInteger(interval->value, "commit_interval_ms", 1, 24 * 3600 * 1000)) {
      kafka.commitIntervalMilliseconds = static_cast<int>(*ms);
    }
  }
  if (const Field* options = fields->Find("options")) ReadClientOptions(r, options->value, kafka.options);
  service.kafka = std::move(kafka);
}

// Gets the whole `outputs` value and steps down to `kafka` itself, whereas ReadKafkaInput is
// handed the kafka field. Without a `kafka` key it leaves service.kafkaOutput as it was.
void ReadOutputsSection(Reading& r, const Field& outputs, ServiceSettings& service) {
  constexpr std::string_view kOutputKeys[] = {"kafka"};
  auto top = r.ReadMap(outputs.value, "outputs", kOutputKeys);
  if (!top) return;
  const Field* field = top->Find("kafka");
  if (!field) return;
  constexpr std::string_view kKeys[] = {"brokers", "topic", "key", "options"};
  auto fields = r.ReadMap(field->value, "kafka", kKeys);
  if (!fields) return;
  KafkaOutputSettings kafka;
  kafka.brokers = ReadBrokers(r, *fields, field->value.place);
  if (const Field* topic = fields->Find("topic")) {
    if (auto text = ReadPlainText(r, topic->value, "topic")) kafka.topic = *text;
  } else {
    r.Error(field->value.place, "kafka: needs 'topic'");
  }
  // The key is checked but not stored: leaving it out means the same as writing SOURCE_COMPUTER,
  // the one word accepted.
  if (const Field* key = fields->Find("key")) {
    // The rules' state of a computer is exact only when one instance sees
    // all of its rows, so messages are keyed by computer and nothing else.
    if (auto text = r.ReadText(key->value, "key"); text && *text != "SOURCE_COMPUTER") {
      r.Error(key->value.place, "key: messages are keyed by SOURCE_COMPUTER, found " + Quote(*text));
    }
  }
  // The names refused for the input are refused here too, so enable.auto.commit is an error under
  // the output as well.
  if (const Field* options = fields->Find("options")) ReadClientOptions(r, options->value, kafka.options);
  service.kafkaOutput = std::move(kafka);
}

}  // namespace lp::settings

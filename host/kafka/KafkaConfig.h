// A client configuration for the Kafka library: the brokers, then the
// settings the configuration file passes through (TLS, SASL, timeouts).
// Raises std::runtime_error naming a setting the library refuses; the value
// is never quoted (it may be a password).
#pragma once

#include <string>
#include <utility>
#include <vector>

struct rd_kafka_conf_s;

namespace lp::host {

class KafkaConfig {
 public:
  KafkaConfig(const std::string& brokers, const std::vector<std::pair<std::string, std::string>>& options);
  ~KafkaConfig();
  KafkaConfig(const KafkaConfig&) = delete;
  KafkaConfig& operator=(const KafkaConfig&) = delete;

  void Set(const std::string& name, const std::string& value);
  // Sets `name` unless the file's options did.
  void SetDefault(const std::string& name, const std::string& value);
  rd_kafka_conf_s* get() const { return conf; }
  // The handle made from it took it over.
  void release() { conf = nullptr; }

 private:
  rd_kafka_conf_s* conf;
  std::vector<std::string> given;  // names the file's options set
};

}  // namespace lp::host

/*
 * Owns a librdkafka configuration until a client handle takes it over. The brokers are set first
 * and the file's options after them; a later Set replaces an option, while SetDefault gives way to
 * it.
 */
#include "kafka/KafkaConfig.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <stdexcept>

namespace lp::host {

KafkaConfig::KafkaConfig(const std::string& brokers, const std::vector<std::pair<std::string, std::string>>& options)
    : conf(rd_kafka_conf_new()) {
  try {
    Set("bootstrap.servers", brokers);
    for (const auto& [name, value] : options) {
      Set(name, value);
      given.push_back(name);
    }
  } catch (...) {
    rd_kafka_conf_destroy(conf);  // a constructor that raises runs no destructor
    throw;
  }
}

KafkaConfig::~KafkaConfig() {
  // Null after release(): the handle then frees the configuration.
  if (conf != nullptr) rd_kafka_conf_destroy(conf);
}

void KafkaConfig::Set(const std::string& name, const std::string& value) {
  char error[512] = "";
  if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
    // The library's message may quote the value: only the name is said.
    throw std::runtime_error("kafka: the client refused the setting '" + name + "'");
  }
}

void KafkaConfig::SetDefault(const std::string& name, const std::string& value) {
  // With linger.ms given as 5 in the file, a default of 20 is dropped.
  if (std::find(given.begin(), given.end(), name) == given.end()) Set(name, value);
}

}  // namespace lp::host

// A Kafka cluster of the test's own: the client library's mock cluster,
// which speaks the real protocol (consumer groups included) on loopback
// ports, in this process. Programs started by the test reach it at
// Brokers(); a real cluster is only another address.
//
//   MockKafka kafka(3);                    // three brokers
//   kafka.CreateTopic("logs", 6);
//   kafka.Produce("logs", {{"host1", "<13>..."}});
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lp::testing {

class MockKafka {
 public:
  explicit MockKafka(int brokers = 1) {
    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The handle only carries the cluster; it never sends.
    rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
    owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    if (owner == nullptr) throw std::runtime_error(error);
    cluster = rd_kafka_mock_cluster_new(owner, brokers);
    if (cluster == nullptr) throw std::runtime_error("the mock cluster did not start");
    brokersText = rd_kafka_mock_cluster_bootstraps(cluster);
    conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokersText.c_str(), nullptr, 0);
    rd_kafka_conf_set(conf, "linger.ms", "5", nullptr, 0);
    producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    if (producer == nullptr) throw std::runtime_error(error);
  }
  ~MockKafka() {
    rd_kafka_destroy(producer);
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(owner);
  }
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  const std::string& Brokers() const { return brokersText; }

  void CreateTopic(const std::string& topic, int partitions) {
    if (rd_kafka_mock_topic_create(cluster, topic.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      throw std::runtime_error("cannot create the topic " + topic);
    }
  }

  // Publishes each (key, value) and waits until every one is acknowledged.
  // The partition is the default partitioner's choice for the key.
  void Produce(const std::string& topic, const std::vector<std::pair<std::string, std::string>>& messages) {
    for (const auto& [key, value] : messages) {
      while (true) {
        const rd_kafka_resp_err_t err = rd_kafka_producev(
            producer, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
            RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
            RD_KAFKA_V_END);
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
        if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) throw std::runtime_error(rd_kafka_err2str(err));
        rd_kafka_poll(producer, 50);
      }
    }
    if (rd_kafka_flush(producer, 60000) != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error("produce timed out");
  }

 private:
  rd_kafka_t* owner = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  rd_kafka_t* producer = nullptr;
  std::string brokersText;
};

}  // namespace lp::testing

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

#include <chrono>
#include <memory>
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

  struct Consumed {
    int32_t partition;
    int64_t offset;
    std::string key;
    std::string value;
  };

  // Reads the topic's partitions from their start, without a group, until
  // `count` messages came or `limit` passed.
  std::vector<Consumed> Read(const std::string& topic, int partitions, size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokersText.c_str(), nullptr, 0);
    rd_kafka_conf_set(conf, "group.id", "test-reader", nullptr, 0);  // required, never joined: assign only
    std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> reader(
        rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error), rd_kafka_destroy);
    if (!reader) throw std::runtime_error(error);
    rd_kafka_poll_set_consumer(reader.get());
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) {
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(reader.get(), list);
    rd_kafka_topic_partition_list_destroy(list);
    std::vector<Consumed> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(reader.get(), 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out.push_back({m->partition, m->offset, std::string(static_cast<const char*>(m->key), m->key_len),
                       std::string(static_cast<const char*>(m->payload), m->len)});
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(reader.get());
    return out;
  }

 private:
  rd_kafka_t* owner = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  rd_kafka_t* producer = nullptr;
  std::string brokersText;
};

}  // namespace lp::testing

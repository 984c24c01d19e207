// A Kafka cluster for the benchmark: the client library's mock cluster, in
// this process, with one topic of PARTITIONS partitions holding every line
// of FILE keyed by its host (the word after an RFC 3164 stamp). Prints
// "brokers ADDRESS" once every line is acknowledged, then serves until its
// standard input closes.
//
//   lp_kafka_mock_cluster PARTITIONS FILE
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// "<13>Dec 14 10:00:00 host7 app: ..." -> "host7".
std::string HostOf(const std::string& line) {
  size_t at = line.find('>');
  at = at == std::string::npos ? 0 : at + 1;
  for (int field = 0; field < 3 && at != std::string::npos; ++field) {
    at = line.find(' ', at);
    if (at != std::string::npos) at = line.find_first_not_of(' ', at);
  }
  if (at == std::string::npos) return {};
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lp_kafka_mock_cluster PARTITIONS FILE\n";
    return 2;
  }
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  rd_kafka_mock_cluster_t* cluster = owner != nullptr ? rd_kafka_mock_cluster_new(owner, 1) : nullptr;
  if (cluster == nullptr) {
    std::cerr << "no mock cluster: " << error << "\n";
    return 1;
  }
  const std::string brokers = rd_kafka_mock_cluster_bootstraps(cluster);
  rd_kafka_mock_topic_create(cluster, "logs", std::atoi(argv[1]), 1);
  conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), nullptr, 0);
  rd_kafka_conf_set(conf, "linger.ms", "20", nullptr, 0);
  rd_kafka_conf_set(conf, "queue.buffering.max.messages", "1000000", nullptr, 0);
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  std::ifstream in(argv[2]);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    const std::string key = HostOf(line);
    while (rd_kafka_producev(producer, RD_KAFKA_V_TOPIC("logs"), RD_KAFKA_V_KEY(key.data(), key.size()),
                             RD_KAFKA_V_VALUE(line.data(), line.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(producer, 10);
    }
    ++lines;
  }
  if (rd_kafka_flush(producer, 120000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::cerr << "the lines were not all acknowledged\n";
    return 1;
  }
  std::cout << "brokers " << brokers << " lines " << lines << std::endl;
  while (std::getchar() != EOF) {
  }
  rd_kafka_destroy(producer);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return 0;
}

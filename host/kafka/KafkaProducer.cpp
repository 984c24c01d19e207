/*
 * Hands lines to librdkafka's queue and keeps account of what became of them. The library sends in
 * the background, but its delivery reports are served only when this object polls or flushes, in
 * Publish, AllSettled and Flush. Each published line ends up in either `delivered` or `failed`,
 * and the lines are settled once these two add up to `published`.
 */
#include "kafka/KafkaProducer.h"

#include <librdkafka/rdkafka.h>

#include <iostream>
#include <stdexcept>

#include "kafka/KafkaConfig.h"

namespace lp::host {

// Receives the library's report on each line it accepted, with the producer as the opaque pointer.
struct KafkaProducerCallbacks {
  // On the thread that polls (Publish, Flush): every line, once.
  static void Delivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    KafkaProducer& self = *static_cast<KafkaProducer*>(opaque);
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++self.delivered;
      return;
    }
    ++self.failed;
    const std::string reason = rd_kafka_err2str(message->err);
    if (reason != self.lastError) {
      std::cerr << "logicprocessor: kafka: a line was not delivered to " << self.topic << ": " << reason
                << " (said once; counted)" << std::endl;
      self.lastError = reason;
    }
  }
};

KafkaProducer::KafkaProducer(const lp::settings::KafkaOutputSettings& settings) : topic(settings.topic) {
  KafkaConfig config(settings.brokers, settings.options);
  // Both are defaults only, so the file's options may replace them; the linger lets lines gather
  // for 20 ms into larger batches.
  config.SetDefault("enable.idempotence", "true");
  config.SetDefault("linger.ms", "20");
  rd_kafka_conf_set_dr_msg_cb(config.get(), KafkaProducerCallbacks::Delivery);
  rd_kafka_conf_set_opaque(config.get(), this);
  char error[512] = "";
  handle = rd_kafka_new(RD_KAFKA_PRODUCER, config.get(), error, sizeof error);
  if (handle == nullptr) throw std::runtime_error(std::string("kafka: ") + error);
  config.release();
}

// Does not wait for lines still queued, so Flush has to come first if they matter.
KafkaProducer::~KafkaProducer() { rd_kafka_destroy(handle); }

void KafkaProducer::Publish(std::string_view key, std::string_view line) {
  // Counted before the attempt, so a refused line is in both `published` and `failed` and the sum
  // still works out.
  ++published;
  while (true) {
    // The library copies the line, so the caller's buffer may go once this returns; the const_cast
    // only suits the macro's type.
    const rd_kafka_resp_err_t err =
        rd_kafka_producev(handle, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(line.data()), line.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      // A line refused here gets no delivery report, so it is counted here and cannot be counted
      // twice.
      ++failed;
      if (lastError != rd_kafka_err2str(err)) {
        lastError = rd_kafka_err2str(err);
        std::cerr << "logicprocessor: kafka: a line was refused for " << topic << ": " << lastError
                  << " (said once; counted)" << std::endl;
      }
      return;
    }
    // Serving delivery reports is also what frees room in the queue; the same line is then tried
    // again.
    rd_kafka_poll(handle, 50);  // the brokers are slower than reception: wait for room
  }
  rd_kafka_poll(handle, 0);
}

bool KafkaProducer::AllSettled() {
  // Takes in waiting reports first. With 10 published, 8 delivered and 2 failed settle it; 9
  // delivered and none failed do not.
  rd_kafka_poll(handle, 0);
  return delivered.load() + failed.load() == published;
}

bool KafkaProducer::Flush(std::chrono::milliseconds limit) {
  rd_kafka_flush(handle, static_cast<int>(limit.count()));
  // The flush result is not needed: the counters tell whether lines are still in flight.
  return AllSettled();
}

bool OpenForwarding(const lp::settings::KafkaOutputSettings& settings, std::unique_ptr<KafkaProducer>& out,
                    std::ostream& log) {
  // No brokers means forwarding is off, which is no error: `out` is left untouched.
  if (settings.brokers.empty()) return true;
  try {
    out = std::make_unique<KafkaProducer>(settings);
  } catch (const std::exception& error) {
    log << "logicprocessor: " << error.what() << "\n";
    return false;
  }
  log << "logicprocessor: every line received is published to kafka topic " << settings.topic
      << ", keyed by its computer (not judged here)" << std::endl;
  return true;
}

void PrintForwardSummary(KafkaProducer& producer, bool settled, std::ostream& out) {
  out << "kafka: " << producer.Published() << " lines published to " << producer.Topic() << ", "
      << producer.Delivered() << " acknowledged";
  if (producer.Failed() > 0) out << ", " << producer.Failed() << " not delivered (lost)";
  if (!settled) {
    // With 100 published, 95 acknowledged and 2 failed, this says 3.
    out << ", " << producer.Published() - producer.Delivered() - producer.Failed()
        << " not acknowledged at the shutdown timeout";
  }
  out << "\n";
}

}  // namespace lp::host

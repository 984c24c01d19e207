/*
 * Runs a librdkafka group consumer and passes what it yields to an Owner. Poll fetches messages,
 * end-of-partition events and errors, and the library calls the rebalance callback from within
 * that same poll or from Close. The callbacks find their object through the opaque pointer set in
 * the constructor. Offsets move only through Commit, so the owner decides what counts as done.
 */
#include "kafka/KafkaConsumer.h"

#include <librdkafka/rdkafka.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include "kafka/KafkaConfig.h"

namespace lp::host {
namespace {

std::vector<TopicPartition> ListOf(const rd_kafka_topic_partition_list_t* list) {
  std::vector<TopicPartition> out;
  for (int i = 0; list != nullptr && i < list->cnt; ++i) out.push_back({list->elems[i].topic, list->elems[i].partition});
  return out;
}

}  // namespace

struct KafkaCallbacks {
  static void Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t error, rd_kafka_topic_partition_list_t* partitions,
                        void* opaque) {
    KafkaConsumer& self = *static_cast<KafkaConsumer*>(opaque);
    if (error == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      // The owner prepares its state first; messages of these partitions can only arrive after the
      // assign below.
      self.owner.Assigned(ListOf(partitions));
      rd_kafka_assign(rk, partitions);
    } else {
      // Stored and committed before the partitions go to another member.
      self.owner.Revoking(ListOf(partitions));
      // With a rebalance callback set, the library leaves it to the callback to change the
      // assignment; null drops all of it. Error codes other than an assignment take this path too.
      rd_kafka_assign(rk, nullptr);
    }
  }

  // The client's own errors: a broker away is said once per reason, then counted.
  static void Error(rd_kafka_t*, int error, const char* reason, void* opaque) {
    KafkaConsumer& self = *static_cast<KafkaConsumer*>(opaque);
    ++self.errors;
    const std::string text = reason != nullptr ? reason : "";
    // Compared with the last reason only: A, A, B, A prints three lines and counts four errors.
    if (text != self.lastError) {
      std::cerr << "logicprocessor: kafka: " << rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(error)) << ": "
                << text << std::endl;
      self.lastError = text;
    }
  }
};

KafkaConsumer::KafkaConsumer(const lp::settings::KafkaInputSettings& settings, Owner& owner_) : owner(owner_) {
  KafkaConfig config(settings.brokers, settings.options);
  config.Set("group.id", settings.group);
  config.Set("enable.auto.commit", "false");
  config.Set("enable.auto.offset.store", "false");
  // Makes the library report the end of a partition, which Poll turns into AtEnd. Like the other
  // plain Set calls here, it overrides the file's options.
  config.Set("enable.partition.eof", "true");
  // Applies when the group has no valid committed offset; the file may choose otherwise.
  config.SetDefault("auto.offset.reset", "earliest");
  rd_kafka_conf_set_rebalance_cb(config.get(), KafkaCallbacks::Rebalance);
  rd_kafka_conf_set_error_cb(config.get(), KafkaCallbacks::Error);
  rd_kafka_conf_set_opaque(config.get(), this);
  char error[512] = "";
  handle = rd_kafka_new(RD_KAFKA_CONSUMER, config.get(), error, sizeof error);
  // The configuration is not released yet, so its own destructor frees it here.
  if (handle == nullptr) throw std::runtime_error(std::string("kafka: ") + error);
  config.release();  // the handle owns it now
  // Sends the client's main event queue to the consumer's, so the one poll call also serves the
  // error callback.
  rd_kafka_poll_set_consumer(handle);
  std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)> topics(
      rd_kafka_topic_partition_list_new(static_cast<int>(settings.topics.size())),
      rd_kafka_topic_partition_list_destroy);
  for (const std::string& topic : settings.topics) {
    // No partition is named: the group shares them out among its members.
    rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  }
  const rd_kafka_resp_err_t subscribed = rd_kafka_subscribe(handle, topics.get());
  if (subscribed != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // A constructor that raises runs no destructor, so the handle is freed by hand.
    rd_kafka_destroy(handle);
    throw std::runtime_error(std::string("kafka: cannot subscribe: ") + rd_kafka_err2str(subscribed));
  }
}

KafkaConsumer::~KafkaConsumer() {
  // Closing may call the owner's Revoking, so the owner must still be alive here.
  Close();
  rd_kafka_destroy(handle);
}

void KafkaConsumer::Poll(std::chrono::milliseconds wait, size_t most) {
  int timeout = static_cast<int>(wait.count());
  TopicPartition where;
  // Ends of partitions and errors use up passes too, so fewer than `most` messages may reach the
  // owner.
  for (size_t n = 0; n < most; ++n) {
    std::unique_ptr<rd_kafka_message_t, void (*)(rd_kafka_message_t*)> m(rd_kafka_consumer_poll(handle, timeout),
                                                                        rd_kafka_message_destroy);
    if (!m) return;
    timeout = 0;  // the rest only when already there
    if (m->rkt != nullptr) where = {rd_kafka_topic_name(m->rkt), m->partition};
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      owner.AtEnd(where, m->offset);
      continue;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      KafkaCallbacks::Error(handle, m->err, rd_kafka_message_errstr(m.get()), this);
      if (m->err == RD_KAFKA_RESP_ERR__FATAL) throw std::runtime_error("kafka: the client stopped on a fatal error");
      continue;
    }
    KafkaMessage message;
    message.where = &where;
    message.offset = m->offset;
    // Both views point into `m`, freed at the end of this pass: the owner must copy what it keeps.
    // A message without a key gives an empty view.
    message.key = std::string_view(static_cast<const char*>(m->key), m->key_len);
    message.value = std::string_view(static_cast<const char*>(m->payload), m->len);
    owner.Message(message);
  }
}

// Offsets name the next message to read: with 41 the last one stored, 42 is committed.
bool KafkaConsumer::Commit(const std::vector<std::pair<TopicPartition, int64_t>>& next, std::string& error) {
  if (next.empty()) return true;
  std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)> list(
      rd_kafka_topic_partition_list_new(static_cast<int>(next.size())), rd_kafka_topic_partition_list_destroy);
  for (const auto& [where, offset] : next) {
    rd_kafka_topic_partition_list_add(list.get(), where.topic.c_str(), where.partition)->offset = offset;
  }
  const rd_kafka_resp_err_t result = rd_kafka_commit(handle, list.get(), 0);
  if (result != RD_KAFKA_RESP_ERR_NO_ERROR) {
    error = rd_kafka_err2str(result);
    return false;
  }
  return true;
}

void KafkaConsumer::Close() {
  if (closed) return;
  // Set before the call, so a second Close, such as the destructor's, does nothing.
  closed = true;
  rd_kafka_consumer_close(handle);  // revokes through the callback
}

}  // namespace lp::host

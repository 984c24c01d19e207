// `logicprocessor run` as a member of a Kafka consumer group (KafkaRun.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "logicprocessor/settings/Service.h"

namespace lp::host {

struct KafkaRunArguments {
  std::string config;
  std::string readyFile;  // written with "kafka GROUP" once the group is joined
  lp::settings::KafkaInputSettings settings;
  size_t batch = 1000;
  int batchMilliseconds = 200;
};

// The configuration is loaded already. The exit status.
int RunKafka(const KafkaRunArguments& args);

}  // namespace lp::host

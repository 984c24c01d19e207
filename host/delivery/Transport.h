// Sending one message with libcurl: SMTP (plain, STARTTLS or implicit TLS,
// with or without a login) and HTTP(S) POST. Each transport keeps its curl
// handle, so connections are reused between messages.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "logicprocessor/settings/Delivery.h"

namespace lp::host::delivery {

enum class Outcome {
  Accepted,   // SMTP 250 after DATA, HTTP 2xx
  Temporary,  // tried again later: no connection, timeout, SMTP 4xx, HTTP 5xx/429/408
  Permanent,  // refused for good: SMTP 5xx to the message, HTTP 4xx
};

struct SendResult {
  Outcome outcome = Outcome::Temporary;
  std::string answer;  // what the server or libcurl said, for the outbox and the dead letters
};

// Calls curl_global_init once per process.
void InitCurl();

class CurlHandle;

class SmtpTransport {
 public:
  // Reads the password (from its file or variable) once, here. `stop` aborts
  // a transfer in progress when it becomes true.
  SmtpTransport(const lp::settings::ChannelSettings& channel, const std::atomic<bool>& stop);
  ~SmtpTransport();
  SendResult Send(const std::string& to, const std::string& message);

 private:
  const lp::settings::ChannelSettings& channel;
  const std::atomic<bool>& stop;
  std::unique_ptr<CurlHandle> curl;
  std::string password;
  std::string passwordError;  // why the password could not be read (empty: it could)
};

class HttpTransport {
 public:
  HttpTransport(const lp::settings::ChannelSettings& channel, const std::atomic<bool>& stop);
  ~HttpTransport();
  SendResult Post(const std::string& body);

 private:
  const lp::settings::ChannelSettings& channel;
  const std::atomic<bool>& stop;
  std::unique_ptr<CurlHandle> curl;
};

// Classifies an HTTP status as the outbox needs it.
Outcome HttpOutcome(long status);

}  // namespace lp::host::delivery

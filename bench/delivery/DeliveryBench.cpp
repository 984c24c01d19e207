// Alerts delivered per second: through the outbox to a local SMTP server
// (aiosmtpd, plain) and to a local webhook (Python's http.server), flood
// control off. Each figure is from the first Accept to the outbox being
// empty: the SQLite outbox (one commit per delivered message), libcurl and
// the test server together.
//
//   lp_delivery_bench [ALERTS]     (default 2000 per channel)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "TestServers.h"
#include "delivery/DeliveryService.h"

namespace {

using namespace lp::delivery_test;
using namespace lp::host::delivery;

// Sends count alerts through one channel and returns alerts per second. The alerts are built
// before the clock starts.
double Run(const lp::settings::ChannelSettings& channel, const fs::path& work, int count) {
  lp::settings::DeliverySettings settings;
  // The file is named after the channel, so the second run does not find the outbox of the first.
  settings.outboxPath = (work / (channel.name + "-outbox.db")).string();
  settings.users = {{"alice", "alice@example.com", "", "", {}}};
  settings.floodMessages = 0;
  settings.channels = {channel};
  std::vector<Alert> alerts;
  for (int i = 0; i < count; ++i) {
    Alert a;
    a.type = "email";
    a.rule = "bench";
    a.computer = "db01";
    a.level = 3;
    a.subject = "[LogicProcessor] bench on db01 #" + std::to_string(i);
    a.body = "Rule bench (alert level 3) matched an event of db01.\nMessage: " + std::string(200, 'x');
    a.users = {"alice"};
    a.time = NowRfc3339();
    alerts.push_back(std::move(a));
  }
  DeliveryService service(settings);
  service.Start();
  const auto start = std::chrono::steady_clock::now();
  // Alerts go in by the thousand and the last slice takes the rest: 2,500 alerts are accepted as
  // 1000, 1000 and 500.
  for (size_t i = 0; i < alerts.size(); i += 1000) {
    service.Accept(std::vector<Alert>(alerts.begin() + i, alerts.begin() + std::min(alerts.size(), i + 1000)));
  }
  // Returns how many messages are still waiting. The clock is read straight after, so the figure
  // includes the delivery of the last one.
  const int64_t left = service.Drain(600);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An empty outbox alone does not prove delivery, so the delivered count has to match as well;
  // otherwise no rate is printed.
  if (left != 0 || service.Counts().delivered != static_cast<uint64_t>(count)) {
    std::fprintf(stderr, "%s: %lld messages left, %llu delivered\n", channel.name.c_str(), static_cast<long long>(left),
                 static_cast<unsigned long long>(service.Counts().delivered.load()));
    std::exit(1);
  }
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  // The process id keeps benchmarks running side by side out of each other's folders.
  const fs::path work = fs::temp_directory_path() / ("lp-delivery-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  {
    // Declared before the run and in its own block: the server has to be up to supply the port and
    // must live until Run returns.
    TestServer smtp(work, {"smtp", "--dir", (work / "mail").string()});
    lp::settings::ChannelSettings mail;
    mail.name = "smtp";
    mail.type = lp::settings::ChannelType::Smtp;
    mail.server = "127.0.0.1";
    mail.port = smtp.port;
    mail.security = lp::settings::SmtpSecurity::None;
    mail.from = "lp@example.com";
    // Must include the type Run gives its alerts, "email". The webhook below lists the same type
    // for that reason.
    mail.alertTypes = {"email"};
    std::printf("smtp (aiosmtpd, plain):       %6d alerts, %8.0f alerts/s\n", count, Run(mail, work, count));
  }
  {
    TestServer http(work, {"http", "--log", (work / "requests.jsonl").string()});
    lp::settings::ChannelSettings hook;
    hook.name = "webhook";
    hook.type = lp::settings::ChannelType::Webhook;
    hook.url = "http://127.0.0.1:" + std::to_string(http.port) + "/alerts";
    hook.alertTypes = {"email"};
    std::printf("webhook (http.server, json):  %6d alerts, %8.0f alerts/s\n", count, Run(hook, work, count));
  }
  fs::remove_all(work);
  return 0;
}

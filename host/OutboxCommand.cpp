// `logicprocessor outbox [list|retry|purge]`: what waits for delivery, and
// what the servers refused for good.
#include <sys/stat.h>

#include <ctime>
#include <iostream>

#include "Commands.h"
#include "DeliveryRun.h"
#include "delivery/Payloads.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::host {
namespace {

// The fraction of a second is dropped and the time is given in UTC, so 1.9 becomes "1970-01-01
// 00:00:01Z". That is 20 characters and the terminator, which fit the 32-byte buffer.
std::string TimeText(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

// "email ssh-brute-force on db01: [LogicProcessor] ..." for one stored alert.
std::string AlertLine(const std::string& json) {
  // The third argument turns parse exceptions off: malformed JSON comes back as a discarded value,
  // so one bad entry costs its own line and not the whole listing.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return "(not an alert)";
  const delivery::Alert a = delivery::AlertFromJson(parsed);
  std::string line = a.type;
  if (!a.rule.empty()) line += " " + a.rule;
  if (!a.computer.empty()) line += " on " + a.computer;
  // An email is known by its subject, any other type by the first line of its body. Without a line
  // break find gives npos, and substr then takes the whole body.
  const std::string text = a.type == "email" ? a.subject : a.body.substr(0, a.body.find('\n'));
  return delivery::Printable(line + ": " + text.substr(0, 160));
}

void List(delivery::Outbox& box, std::ostream& out) {
  const std::vector<delivery::WaitingMessage> waiting = box.Waiting();
  out << waiting.size() << (waiting.size() == 1 ? " message waits" : " messages wait") << "\n";
  for (const delivery::WaitingMessage& m : waiting) {
    out << "  #" << m.id << " " << m.message.channel
        << (m.message.recipient.empty() ? "" : " to " + delivery::Printable(m.message.recipient)) << ", since "
        << TimeText(m.created) << ", " << m.attempts << (m.attempts == 1 ? " attempt" : " attempts");
    // Shown only after an attempt: a message with 0 attempts has no last error to report.
    if (m.attempts > 0) out << ", next " << TimeText(m.due) << ", last: " << delivery::Printable(m.lastError);
    out << "\n    " << AlertLine(m.message.alert) << "\n";
  }
  const std::vector<delivery::DeadMessage> dead = box.Dead();
  out << dead.size() << (dead.size() == 1 ? " dead letter" : " dead letters") << "\n";
  for (const delivery::DeadMessage& m : dead) {
    out << "  #" << m.id << " " << m.message.channel
        << (m.message.recipient.empty() ? "" : " to " + delivery::Printable(m.message.recipient)) << ", refused "
        << TimeText(m.failed) << " after " << m.attempts << (m.attempts == 1 ? " attempt" : " attempts")
        << ": " << delivery::Printable(m.answer) << "\n    " << AlertLine(m.message.alert) << "\n";
  }
}

}  // namespace

int RunOutbox(const OutboxArguments& args) {
  if (!LoadConfigurationOrReport(args.config)) return 2;
  const lp::settings::DeliverySettings settings = lp::settings::GetDeliverySettings();
  struct stat info {};
  // Tested before the Outbox is constructed, so that asking about an absent outbox ends with
  // status 0 without opening one.
  if (stat(settings.outboxPath.c_str(), &info) != 0) {
    std::cout << "the outbox " << settings.outboxPath << " does not exist: nothing waits\n";
    return 0;
  }
  delivery::Outbox box(settings.outboxPath);
  if (args.action == "list") {
    List(box, std::cout);
    return 0;
  }
  if (args.action == "purge") {
    // The flag widens the purge from the dead letters to the waiting messages as well; the text
    // below follows the same flag.
    const int64_t removed = box.Purge(args.purgeWaiting);
    std::cout << "removed " << removed << (args.purgeWaiting ? " messages (waiting and dead)" : " dead letters")
              << "\n";
    return 0;
  }
  // retry: the dead letters go back, everything is due now and delivered.
  const int64_t back = box.Retry(delivery::Now());
  std::cout << back << (back == 1 ? " dead letter" : " dead letters") << " back in the outbox; delivering\n";
  // Retry has already run at this point, so without a channel the former dead letters stay in the
  // outbox as waiting messages, and the status is 3.
  if (settings.channels.empty()) {
    std::cout << "the configuration has no delivery channel: the messages stay\n";
    return 3;
  }
  // Finish comes before the summary and the status, so that both describe the completed delivery;
  // its status becomes the command's own.
  RunDelivery run;
  run.Finish();
  run.PrintSummary(std::cout);
  return run.Status();
}

}  // namespace lp::host

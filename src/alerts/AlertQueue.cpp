/*
 * Turns alert requests into finished XML as they are queued, and later joins the queued texts into
 * one string while emptying the queues.
 */
#include "alerts/AlertQueue.h"

#include <utility>

#include "alerts/AlertXml.h"
#include "log/Log.h"

namespace lp {

void AlertQueue::Add(AlertType type, std::u16string_view users, std::u16string_view groups, EventRowset* rowset,
                     EventRow* row, std::span<const TemplateExtra> extras) {
  AlertRecord record;
  record.users.assign(users);
  record.groups.assign(groups);
  record.type = type;
  LogFormat(kLogInformation, u"Init alert info: users - %s, groups - %s", std::u16string_view(record.users),
            std::u16string_view(record.groups));
  BuildAlertXml(rowset, templates_, record, row, extras);
  // Reached only once the XML is complete, so an exception while building it leaves the queue
  // unchanged.
  records_.push_back(std::move(record));
}

void CollectAlerts(std::span<AlertQueue* const> queues, std::u16string& out) {
  size_t total = 0;
  for (const AlertQueue* queue : queues) {
    for (const AlertRecord& record : queue->records_) total += record.xmlText.size();
  }
  std::u16string text;
  text.reserve(total);  // the one step that can fail
  for (AlertQueue* queue : queues) {
    for (AlertRecord& record : queue->records_) text.append(TakeXmlText(record));
    // Swapping with a new vector also gives back the queue's capacity, which clear() would keep.
    std::vector<AlertRecord>().swap(queue->records_);
  }
  out.swap(text);
}

}  // namespace lp

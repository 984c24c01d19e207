// The alerts a computer's rules queued since the host last collected them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/AlertRecord.h"
#include "alerts/TemplateExpansion.h"
#include "logicprocessor/EventRowset.h"
#include "processor/AlertTemplates.h"

namespace lp {

class AlertQueue {
 public:
  // `templates` are borrowed from the processor; null reads as empty templates.
  explicit AlertQueue(const AlertTemplates* templates) : templates_(templates) {}

  // Builds one alert of `type` from the templates, expanded against `row`,
  // and queues it. Raises on failure (nothing is queued then).
  // `extras` are the placeholders beyond the row's fields (TemplateExpansion.h).
  void Add(AlertType type, std::u16string_view users, std::u16string_view groups, EventRowset* rowset,
           EventRow* row, std::span<const TemplateExtra> extras = {});

  const AlertTemplates* Templates() const { return templates_; }
  size_t Size() const { return records_.size(); }
  bool Empty() const { return records_.empty(); }

 private:
  friend void CollectAlerts(std::span<AlertQueue* const> queues, std::u16string& out);

  const AlertTemplates* templates_;
  std::vector<AlertRecord> records_;
};

// Replaces `out` with the XML of every alert of `queues`, queue after queue,
// each in queue order, and empties the queues. The text's storage is made
// before any alert is taken: when that fails, the queues and `out` are left
// as they were, so every alert waits for the next collection. Collected
// records leave their queue, so a processor that runs for months does not
// keep one emptied record per alert.
void CollectAlerts(std::span<AlertQueue* const> queues, std::u16string& out);

}  // namespace lp

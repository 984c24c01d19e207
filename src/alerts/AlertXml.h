// Alerts queued by fired rules and the XML text the host collects.
//
// Each alert is one element written without line breaks:
//   <alert type="email"><message_subject><![CDATA[...]]></message_subject>
//   <send_html_email>true</send_html_email><body><![CDATA[...]]></body>
//   <users>...</users><groups>...</groups></alert>
// SMS ("sms") and network ("network") alerts have no subject and no
// send_html_email element. The alert string is these elements one after the
// other, with no declaration, no enclosing element and no separator.
//
// Texts are written so that any XML reader gets them back: inside CDATA, each
// "]]>" is split over two sections and a carriage return is written as a
// character reference between two sections (a reader would otherwise turn it
// into a line feed); users and groups get the escapes &amp; &lt; &gt; (and
// &#13;). Characters that XML 1.0 cannot carry at all (controls other than
// tab, line feed and carriage return, unpaired surrogates, U+FFFE, U+FFFF)
// are written as U+FFFD.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "alerts/AlertQueue.h"
#include "alerts/AlertRecord.h"
#include "alerts/TemplateExpansion.h"
#include "evaluators/RuleEvaluator.h"
#include "logicprocessor/EventRowset.h"
#include "processor/AlertTemplates.h"

namespace lp {

// Queues the alerts of one firing of `ruleEvaluator` for `row`: e-mail,
// network, SMS, in this order, each when its flag is set. Their templates may
// name %SUPPRESSED%, the firings of the row's key that the rule's suppression
// held back since its last alert. Never raises: a
// failure is logged; the alerts queued before it stay queued.
void SendAlerts(EventRowset* rowset, RuleEvaluator& ruleEvaluator, AlertQueue& alerts, EventRow* row);

// Writes the complete element of `record` into its xmlText, expanding the
// templates of its type against `row`. Null `templates` reads as empty
// templates. Raises std::invalid_argument for a type other than 1 to 3, and
// what allocation raises.
void BuildAlertXml(EventRowset* rowset, const AlertTemplates* templates, AlertRecord& record,
                   EventRow* row, std::span<const TemplateExtra> extras = {});

// The record's xmlText; the record is left with an empty one.
std::u16string TakeXmlText(AlertRecord& record) noexcept;

// Appends `text` as the content of a CDATA section whose start and end the
// caller writes.
void AppendCdataContent(std::u16string& out, std::u16string_view text);
// Appends `text` as escaped character data of an element.
void AppendEscapedText(std::u16string& out, std::u16string_view text);

}  // namespace lp

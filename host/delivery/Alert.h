// One alert as the host delivers it: what the engine's alert element holds
// (type, subject, body, users, groups) and what the fired row tells (rule,
// computer, level, event id, fields).
//
// The engine's alert XML carries no reference to its row. The host gives
// the engine body templates that start with a mark naming the rule, its
// level and the row's computer; the host reads the mark, takes it out of the
// body (no reader of an alert ever sees it) and finds the rows the alert was
// fired by: a rule fires its alerts in row order, so the n-th alert of a
// rule and computer belongs to the n-th row that fired it (the rows the
// engine marked FIRED = 1). A rowset without that column does not tell: the
// alert then keeps its rule, computer and level but no event id and no fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"

namespace lp::host::delivery {

struct Alert {
  std::string type;  // "email", "sms" or "network"
  std::string subject;  // e-mail only
  bool html = false;    // e-mail only: the body is HTML
  std::string body;
  std::vector<std::string> users;
  std::vector<std::string> groups;
  // From the fired row; empty (level 0) when the row was not found.
  std::string rule;
  std::string computer;
  int32_t level = 0;
  std::string eventId;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // the row's fields by column
  std::string time;  // when the host collected it, RFC 3339 UTC
};

// What every body template starts with. Rule names hold no control
// character and levels are numbers, so the tabs end them; the computer, the
// only text of the event, ends at the first tab and line feed.
inline constexpr std::u16string_view kEventMark = u"[lp %RULE_NAME%\t%PC_ALERT_LEVEL%\t%SOURCE_COMPUTER%\t\n";

// `templateText` with the event mark in front.
std::u16string MarkTemplate(std::u16string_view templateText);

// The alerts of one collection (the engine's alert string) for the batch
// `rowset` they were fired by. Marks are taken out of the bodies. Raises
// std::runtime_error when the text is not a sequence of alert elements.
std::vector<Alert> ReadAlerts(std::string_view xml, EventRowset* rowset);

// The alert elements of `alerts` as the engine writes them (no marks).
std::string WriteAlertXml(const std::vector<Alert>& alerts);

// The alert as one JSON object (docs/delivery.md), and back.
nlohmann::ordered_json AlertToJson(const Alert& alert);
Alert AlertFromJson(const nlohmann::ordered_json& json);

// Users and groups as the engine carries them: names joined by ';'.
std::vector<std::string> SplitNames(std::string_view joined);

// The current time as RFC 3339 UTC ("2026-12-18T20:15:00Z").
std::string NowRfc3339();

}  // namespace lp::host::delivery

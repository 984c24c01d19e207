/*
 * Builds the fixed alert texts for syslog and W3C rows, together with the words that stand for
 * numeric SEVERITY and FACILITY codes. Placeholders stay as written here, since nothing in this
 * code expands them. Each call returns a new set by value, so a caller can change its own without
 * affecting later calls.
 */
#include "Templates.h"

namespace lp::host {

AlertTemplateSet DefaultTemplates() {
  AlertTemplateSet set;
  set.syslog.emailSubject = u"[LogicProcessor] %RULE_NAME% on %SOURCE_COMPUTER%";
  set.syslog.emailMessage =
      u"Rule %RULE_NAME% (alert level %PC_ALERT_LEVEL%) matched an event of %SOURCE_COMPUTER% "
      u"on %DATE% at %TIME%.\n"
      u"Program: %PROGRAM% %PROCESS_ID%\n"
      u"Facility: %FACILITY%, severity: %SEVERITY%\n"
      u"Message: %MESSAGE%";
  set.syslog.smsMessage = u"%RULE_NAME% %SOURCE_COMPUTER% %TIME% %MESSAGE%";
  set.syslog.networkMessage = u"%RULE_NAME% on %SOURCE_COMPUTER% at %TIME%: %MESSAGE%";

  set.w3c.emailSubject = u"[LogicProcessor] %RULE_NAME% on %SOURCE_COMPUTER%";
  set.w3c.emailMessage =
      u"Rule %RULE_NAME% (alert level %PC_ALERT_LEVEL%) matched a request to %SOURCE_COMPUTER% "
      u"on %DATE% at %TIME%.\n"
      u"Request: %CS_METHOD% %CS_URI_STEM% %CS_URI_QUERY%\n"
      u"Client: %C_IP% %CS_USER_AGENT%\n"
      u"Status: %SC_STATUS%\n"
      u"Entry: %MESSAGE%";
  set.w3c.smsMessage = u"%RULE_NAME% %SOURCE_COMPUTER% %TIME% %SC_STATUS% %CS_URI_STEM% from %C_IP%";
  set.w3c.networkMessage =
      u"%RULE_NAME% on %SOURCE_COMPUTER% at %TIME%: %SC_STATUS% %CS_METHOD% %CS_URI_STEM% from %C_IP%";

  static const char16_t* const kSeverities[] = {u"emergency", u"alert",  u"critical", u"error",
                                                u"warning",   u"notice", u"info",     u"debug"};
  static const char16_t* const kFacilities[] = {
      u"kern",   u"user",     u"mail",   u"daemon", u"auth",   u"syslog", u"lpr",
      u"news",   u"uucp",     u"cron",   u"authpriv", u"ftp",  u"ntp",    u"security",
      u"console", u"solaris-cron", u"local0", u"local1", u"local2", u"local3", u"local4",
      u"local5", u"local6",   u"local7"};
  // The position in the array is the code, so 3 reads "error" and reordering the words would
  // mislabel alerts. The bound must equal the array's length.
  for (int32_t i = 0; i < 8; ++i) set.syslogDisplayValues.push_back({u"SEVERITY", i, kSeverities[i]});
  // Codes 0 to 23 work the same way: 4 gives "auth" and 16 gives "local0".
  for (int32_t i = 0; i < 24; ++i) set.syslogDisplayValues.push_back({u"FACILITY", i, kFacilities[i]});
  return set;
}

}  // namespace lp::host

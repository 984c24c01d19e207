/*
 * Defines the two fixed column lists, one for syslog rows and one for W3C log rows, each built
 * once at its first use and then shared read-only. Both begin with the same five columns and end
 * with RULE_NAME, PC_ALERT_LEVEL and FIRED.
 */
#include "logicprocessor/rowset/Columns.h"

namespace lp::rowset {

const std::vector<Column>& SyslogColumns() {
  // A column's position here is its index in a rowset made from the list, so inserting or moving
  // an entry shifts the later indices and gives the rowset another layout id.
  static const std::vector<Column> columns = {
      {u"VOQ_ID", FieldTypeText},           {u"RECEIVED_AT", FieldTypeDateTime},
      {u"DATE", FieldTypeDateTime},         {u"TIME", FieldTypeDateTime},
      {u"SOURCE_COMPUTER", FieldTypeText},  {u"SOURCE_ADDRESS", FieldTypeText},
      {u"FACILITY", FieldTypeInteger},      {u"SEVERITY", FieldTypeInteger},
      {u"PROGRAM", FieldTypeText},          {u"PROCESS_ID", FieldTypeText},
      {u"MESSAGE_ID", FieldTypeText},       {u"STRUCTURED_DATA", FieldTypeText},
      {u"MESSAGE", FieldTypeText},          {u"SYSLOG_FORMAT", FieldTypeInteger},
      {u"RULE_NAME", FieldTypeText},        {u"PC_ALERT_LEVEL", FieldTypeInteger},
      {u"FIRED", FieldTypeInteger},
  };
  return columns;
}

const std::vector<Column>& W3cColumns() {
  // Positions differ from the syslog list after SOURCE_COMPUTER: index 5 is S_SITENAME here but
  // SOURCE_ADDRESS there. Code that handles both kinds must look such columns up by name.
  static const std::vector<Column> columns = {
      {u"VOQ_ID", FieldTypeText},          {u"RECEIVED_AT", FieldTypeDateTime},
      {u"DATE", FieldTypeDateTime},        {u"TIME", FieldTypeDateTime},
      {u"SOURCE_COMPUTER", FieldTypeText}, {u"S_SITENAME", FieldTypeText},
      {u"S_COMPUTERNAME", FieldTypeText},  {u"S_IP", FieldTypeText},
      {u"CS_METHOD", FieldTypeText},       {u"CS_URI_STEM", FieldTypeText},
      {u"CS_URI_QUERY", FieldTypeText},    {u"S_PORT", FieldTypeInteger},
      {u"CS_USERNAME", FieldTypeText},     {u"C_IP", FieldTypeText},
      {u"CS_VERSION", FieldTypeText},      {u"CS_USER_AGENT", FieldTypeText},
      {u"CS_COOKIE", FieldTypeText},       {u"CS_REFERER", FieldTypeText},
      {u"CS_HOST", FieldTypeText},         {u"SC_STATUS", FieldTypeInteger},
      {u"SC_SUBSTATUS", FieldTypeInteger}, {u"SC_WIN32_STATUS", FieldTypeInteger},
      {u"SC_BYTES", FieldTypeInteger},     {u"CS_BYTES", FieldTypeInteger},
      {u"TIME_TAKEN", FieldTypeInteger},   {u"EXTRA_FIELDS", FieldTypeText},
      {u"MESSAGE", FieldTypeText},         {u"PARSED", FieldTypeInteger},
      {u"RULE_NAME", FieldTypeText},       {u"PC_ALERT_LEVEL", FieldTypeInteger},
      {u"FIRED", FieldTypeInteger},
  };
  return columns;
}

}  // namespace lp::rowset

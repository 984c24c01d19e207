/*
 * Answers two questions about a Sigma rule from plain tables: which column a field name means, and
 * which rows its log source picks. The tables start from the built-in entries, and a YAML map file
 * can then be laid over them, so extending comes before the lookups. Both lookups rest on one
 * rule: names in the tables are lower case, and only what the rule gives is folded. A name without
 * an entry yields an empty text or null, which the caller has to check.
 */
#include "SigmaFieldMap.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "YamlPlace.h"
#include "logicprocessor/common/Ascii.h"

namespace lp::tools {

std::string SigmaFieldMap::Column(bool w3c, std::string_view field) const {
  // Each kind has its own table, so "C-IP" gives C_IP for W3C rows but an empty text for syslog
  // rows.
  const auto& table = fields[w3c ? 1 : 0];
  auto it = table.find(lp::text::AsciiLower(field));
  return it == table.end() ? std::string() : it->second;
}

const SigmaLogSource* SigmaFieldMap::Source(std::string_view product, std::string_view service,
                                            std::string_view category) const {
  auto fits = [](const std::string& wanted, std::string_view given) { return wanted.empty() || wanted == lp::text::AsciiLower(given); };
  // The first fit wins. With the built-in table, linux with service sshd takes the PROGRAM filter
  // and linux alone takes all syslog rows, while linux with service vsftpd gives null instead of
  // falling back to all linux rows.
  for (const SigmaLogSource& s : sources) {
    // An entry that names no service or category takes only rules that name none.
    const bool serviceFits = s.service.empty() ? service.empty() : fits(s.service, service);
    const bool categoryFits = s.category.empty() ? category.empty() : fits(s.category, category);
    // The pointer leads into `sources`, so it must not be kept across a change of that vector.
    if (fits(s.product, product) && serviceFits && categoryFits) return &s;
  }
  return nullptr;
}

SigmaFieldMap DefaultSigmaFieldMap() {
  SigmaFieldMap map;
  map.fields[0] = {
      {"message", "MESSAGE"},        {"msg", "MESSAGE"},          {"host", "SOURCE_COMPUTER"},
      {"hostname", "SOURCE_COMPUTER"}, {"computer", "SOURCE_COMPUTER"}, {"source_ip", "SOURCE_ADDRESS"},
      {"program", "PROGRAM"},        {"process", "PROGRAM"},      {"pid", "PROCESS_ID"},
      {"facility", "FACILITY"},      {"severity", "SEVERITY"},    {"msgid", "MESSAGE_ID"},
  };
  map.fields[1] = {
      {"c-ip", "C_IP"},               {"clientip", "C_IP"},           {"cs-method", "CS_METHOD"},
      {"cs-uri-stem", "CS_URI_STEM"}, {"cs-uri-query", "CS_URI_QUERY"}, {"cs-username", "CS_USERNAME"},
      {"cs-version", "CS_VERSION"},   {"c-useragent", "CS_USER_AGENT"}, {"cs-user-agent", "CS_USER_AGENT"},
      {"cs-cookie", "CS_COOKIE"},     {"cs-referrer", "CS_REFERER"},  {"cs-referer", "CS_REFERER"},
      {"cs-host", "CS_HOST"},         {"sc-status", "SC_STATUS"},     {"sc-substatus", "SC_SUBSTATUS"},
      {"sc-win32-status", "SC_WIN32_STATUS"}, {"sc-bytes", "SC_BYTES"}, {"cs-bytes", "CS_BYTES"},
      {"time-taken", "TIME_TAKEN"},   {"s-ip", "S_IP"},               {"s-port", "S_PORT"},
      {"s-sitename", "S_SITENAME"},   {"s-computername", "S_COMPUTERNAME"},
  };
  // The webserver entry has an empty product and so fits any product, but its empty service still
  // turns away a rule that names one.
  map.sources = {
      {"linux", "syslog", "", false, ""},
      {"linux", "auth", "", false, "FACILITY in (4, 10)"},
      {"linux", "sshd", "", false, "PROGRAM istartswith \"sshd\""},
      {"linux", "cron", "", false, "PROGRAM istartswith \"cron\" or PROGRAM iequals \"anacron\""},
      {"linux", "sudo", "", false, "PROGRAM istartswith \"sudo\""},
      {"linux", "", "", false, ""},
      {"", "", "webserver", true, ""},
  };
  return map;
}

std::vector<MapError> ExtendSigmaFieldMap(SigmaFieldMap& map, std::string_view text) {
  std::vector<MapError> errors;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    // yaml-cpp counts lines and columns from 0. The map is still unchanged here, whereas the
    // errors collected below can come back together with entries that were applied.
    return {{{e.mark.line + 1, e.mark.column + 1}, e.msg}};
  }
  if (!root.IsMap()) return {{PlaceOf(root), "expected a mapping with 'fields' and/or 'logsources'"}};
  for (const auto& entry : root) {
    const std::string key = entry.first.Scalar();
    if (key != "fields" && key != "logsources") {
      errors.push_back({PlaceOf(entry.first), "unknown key '" + key + "'; expected fields or logsources"});
    }
  }
  if (const YAML::Node fields = root["fields"]) {
    for (const auto& kind : fields) {
      const std::string name = kind.first.Scalar();
      if ((name != "syslog" && name != "w3c") || !kind.second.IsMap()) {
        errors.push_back({PlaceOf(kind.first), "fields: expected syslog or w3c, each a mapping of Sigma fields to columns"});
        continue;
      }
      for (const auto& f : kind.second) {
        if (!f.second.IsScalar()) {
          errors.push_back({PlaceOf(f.second), "fields: expected a column name"});
          continue;
        }
        // The key is folded because Column looks up the folded name; assigning through it replaces
        // a built-in entry of the same name. The column name is stored as written, without a check
        // that it exists.
        map.fields[name == "w3c" ? 1 : 0][lp::text::AsciiLower(f.first.Scalar())] = f.second.Scalar();
      }
    }
  }
  if (const YAML::Node sources = root["logsources"]) {
    // Collected first and inserted as one block, so the entries keep the order of the file among
    // themselves and still come before the built-in ones.
    std::vector<SigmaLogSource> added;
    for (const YAML::Node& s : sources) {
      SigmaLogSource source;
      const std::string kind = s["kind"] && s["kind"].IsScalar() ? s["kind"].Scalar() : "";
      if (!s.IsMap() || (kind != "syslog" && kind != "w3c")) {
        errors.push_back({PlaceOf(s), "logsources: each entry needs kind: syslog or w3c"});
        continue;
      }
      // Folded because Source compares these with a folded name. A missing key becomes empty,
      // which for product means any, but for service and category means the rule must name none.
      auto text = [&](const char* key) { return s[key] && s[key].IsScalar() ? lp::text::AsciiLower(s[key].Scalar()) : std::string(); };
      source.product = text("product");
      source.service = text("service");
      source.category = text("category");
      source.w3c = kind == "w3c";
      source.filter = s["filter"] && s["filter"].IsScalar() ? s["filter"].Scalar() : "";
      added.push_back(std::move(source));
    }
    map.sources.insert(map.sources.begin(), added.begin(), added.end());
  }
  return errors;
}

}  // namespace lp::tools

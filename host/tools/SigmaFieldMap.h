// How Sigma rules meet this product's rows: which Sigma log sources are
// syslog or W3C rows (and which rows of them, as a filter), and which column
// each Sigma field name stands for. The built-in table is in
// docs/testing-rules.md; a map file (YAML) adds to it or replaces entries:
//
//   fields:
//     syslog: {user: MESSAGE}          # Sigma field -> column, per kind
//     w3c: {cs-uri: CS_URI_STEM}
//   logsources:
//     - {product: linux, service: vsftpd, kind: syslog, filter: 'PROGRAM istartswith "vsftpd"'}
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ConfigOutline.h"

namespace lp::tools {

struct SigmaLogSource {
  // What the rule's `logsource` must say; empty: anything (also nothing).
  std::string product, service, category;
  bool w3c = false;
  std::string filter;  // rows of this source among the kind's rows; empty: all
};

struct SigmaFieldMap {
  std::map<std::string, std::string> fields[2];  // syslog, W3C: lower-case Sigma name -> column
  std::vector<SigmaLogSource> sources;           // the first that fits is taken; user entries first

  // The column of `field` for rows of kind `w3c`; empty when the map has none.
  std::string Column(bool w3c, std::string_view field) const;
  // The source `product`/`service`/`category` stand for; null when none.
  const SigmaLogSource* Source(std::string_view product, std::string_view service, std::string_view category) const;
};

SigmaFieldMap DefaultSigmaFieldMap();

struct MapError {
  Place place;
  std::string message;
};

// Adds the entries of the map file `text` to `map` (its fields replace those
// of the same name; its log sources are tried before the built-in ones).
std::vector<MapError> ExtendSigmaFieldMap(SigmaFieldMap& map, std::string_view text);

}  // namespace lp::tools

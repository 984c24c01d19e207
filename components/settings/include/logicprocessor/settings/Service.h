// What `logicprocessor run` starts: its inputs, its metrics endpoint, and the
// user it runs as once its ports and files are open.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::settings {

// A file (or glob pattern) `run` follows: inputs: files: [{path, start, kind}].
struct FollowedFile {
  std::string path;      // resolved against the configuration's folder
  bool fromEnd = false;  // start: end: a file there at the start is read from its end
  bool w3c = false;      // kind: w3c: W3C extended log lines, else syslog lines
};

// inputs: journal: the systemd journal `run` reads.
struct JournalSettings {
  bool enabled = false;            // the section is there
  std::string directory;           // its journal files; empty with no files: the machine's journal
  std::vector<std::string> files;  // these journal files
  bool fromEnd = false;            // start: end: no cursor saved yet, only entries added from now
  std::string cursorFile;          // cursor: where the cursor is kept; empty: the log directory's
  // match: FIELD=VALUE each; entries that match, values of one field or'd, fields and'ed; empty: all
  std::vector<std::string> matches;
};

// inputs: syslog: tls: {listen, cert, key, client_ca}: syslog over TLS.
struct SyslogTlsSettings {
  std::string listen;       // ADDR:PORT; empty: no TLS listener
  std::string certificate;  // the paths resolved against the configuration's folder
  std::string key;
  std::string clientCa;     // empty: clients are not asked for a certificate
  std::vector<std::string> clientNames;  // with clientCa: the names a client's certificate may have; empty: any
};

// inputs: kafka: the topics read as one member of a consumer group.
struct KafkaInputSettings {
  enum class Format { Syslog, W3c, Json };
  std::string brokers;              // host:port,host:port; empty: no Kafka input
  std::vector<std::string> topics;
  std::string group;
  Format format = Format::Syslog;
  // Offsets are committed at most this often (and on every revocation and at
  // the end), always after the rows they cover are in the archive.
  int commitIntervalMilliseconds = 1000;
  // Passed to the client library as they are (security.protocol, sasl.*,
  // ssl.*), in file order.
  std::vector<std::pair<std::string, std::string>> options;
};

// outputs: kafka: every received line published to `topic`, keyed by the
// sending computer, instead of being judged here.
struct KafkaOutputSettings {
  std::string brokers;  // empty: no Kafka output
  std::string topic;
  std::vector<std::pair<std::string, std::string>> options;
};

struct ServiceSettings {
  // inputs: syslog: {udp: ADDR:PORT, tcp: ADDR:PORT, tls: {...}}; empty: not received
  std::string syslogUdp;
  std::string syslogTcp;
  SyslogTlsSettings syslogTls;
  // inputs: files: the files followed, and inputs: positions: where how far
  // each was stored is kept (default: the log directory's
  // LogicProcessor-positions.txt)
  std::vector<FollowedFile> files;
  std::string positionsFile;
  KafkaInputSettings kafka;
  KafkaOutputSettings kafkaOutput;
  JournalSettings journal;
  // metrics: {listen: ADDR:PORT}; empty: no metrics endpoint
  std::string metricsListen;
  // user: the account to run as after binding; empty: stay who started it
  std::string user;
  // Whether the file has a console section (run then serves the console too).
  bool console = false;
};

// The sections of the configuration in force. Raises std::runtime_error when
// no configuration is in force or can be loaded.
LP_COMPONENT_API ServiceSettings CurrentServiceSettings();

}  // namespace lp::settings

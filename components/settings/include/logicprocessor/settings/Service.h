// What `logicprocessor run` starts: its inputs, its metrics endpoint, and the
// user it runs as once its ports and files are open.
#pragma once

#include <string>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::settings {

// A file (or glob pattern) `run` follows: inputs: files: [{path, start}].
struct FollowedFile {
  std::string path;      // resolved against the configuration's folder
  bool fromEnd = false;  // start: end: a file there at the start is read from its end
};

// inputs: syslog: tls: {listen, cert, key, client_ca}: syslog over TLS.
struct SyslogTlsSettings {
  std::string listen;       // ADDR:PORT; empty: no TLS listener
  std::string certificate;  // the paths resolved against the configuration's folder
  std::string key;
  std::string clientCa;     // empty: clients are not asked for a certificate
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

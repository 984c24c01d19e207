// `logicprocessor serve`: the read-only web console and JSON API over the
// archive the configuration names, until SIGINT or SIGTERM. SIGHUP reads the
// configuration again (its summary page shows the new one).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "Commands.h"
#include "http/ConsoleServer.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/archive/Reader.h"
#include "logicprocessor/archive/TextIndex.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"
#include "logicprocessor/settings/Console.h"
#include "net/Sockets.h"
#include "ServiceSignals.h"

namespace lp::host {
namespace {

// Writes the port to a temporary name beside the target and renames it, so a process waiting for
// the ready file finds no file or a complete line such as "http 8443". False when the write or the
// rename fails.
bool WriteReadyFile(const std::string& path, int port) {
  const std::string temporary = path + ".part";
  {
    std::ofstream ready(temporary);
    ready << "http " << port << "\n";
    // The flush pushes the buffered text out, so a file that did not open or a full disk shows
    // here, before the rename. The block closes the stream first.
    if (!ready.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;  // appears whole
}

// The command line wins over the configuration. An empty string counts as not given, so an
// argument cannot blank out a configured value.
std::string Either(const std::string& given, const std::string& configured) {
  return given.empty() ? configured : given;
}

}  // namespace

// Builds the console from the arguments, with the configuration filling the gaps, and returns it
// started. On null, `error` holds the reason; `usage` is true just for a listen address that does
// not parse, which RunServe turns into exit status 2 instead of 1. The configuration must be
// loaded before the call.
std::unique_ptr<http::ConsoleServer> StartConsole(const ServeArguments& args, std::string& error, bool& usage) {
  usage = false;
  const lp::settings::ConsoleSettings configured = lp::settings::CurrentConsoleSettings();
  http::ConsoleOptions options;
  const std::string listen = Either(args.listen, configured.listen);
  try {
    const ListenAddress address = ParseListenAddress(listen);
    // An address without a host listens on every IPv4 interface.
    options.address = address.host.empty() ? "0.0.0.0" : address.host;
    options.port = address.port;
  } catch (const std::invalid_argument& e) {
    error = std::string("console.listen: ") + e.what();
    usage = true;
    return nullptr;
  }
  options.tokenFile = Either(args.tokenFile, configured.tokenFile);
  options.passwordFile = Either(args.passwordFile, configured.passwordFile);
  options.certificate = Either(args.certificate, configured.certificate);
  options.key = Either(args.key, configured.key);
  // Zero or a negative number means not given.
  const int silentAfter = args.silentAfterSeconds > 0 ? args.silentAfterSeconds : configured.silentAfter;

  const std::string url = DatabaseUrl();
  std::unique_ptr<lp::archive::ArchiveReader> reader = lp::archive::OpenArchiveReader(url);
  bool indexed = false;
  // The answer only picks the text search message printed below, so an exception here does not
  // keep the console from starting.
  try {
    indexed = reader->HasTextIndex(lp::archive::RowKind::Syslog);
  } catch (const std::exception&) {
    // The archive cannot answer yet: the pages will say so.
  }
  auto api = std::make_shared<http::ConsoleApi>(std::move(reader), silentAfter);
  auto server = std::make_unique<http::ConsoleServer>(options, api);
  if (!server->Start(error)) return nullptr;
  const bool secure = !options.certificate.empty();
  const bool v6 = options.address.find(':') != std::string::npos;
  std::cout << "console on " << (secure ? "https://" : "http://") << (v6 ? "[" : "") << options.address
            << (v6 ? "]" : "") << ":" << server->Port() << "/ over the archive " << lp::archive::RedactedUrl(url)
            << std::endl;
  std::cerr << (indexed ? "text search: through the archive's text index\n"
                        : "text search: reads rows (no text index; `logicprocessor text-index` makes one)\n");
  return server;
}

// Runs the console until a signal ends it: 0 after SIGINT or SIGTERM, 2 for a bad listen address,
// 1 for the other failures reported here. The configuration comes first because StartConsole reads
// the settings it loads.
int RunServe(const ServeArguments& args) {
  if (!LoadConfigurationOrReport(args.config)) return 1;
  const sigset_t signals = ServiceSignals();
  // Blocked before the server's threads start, so that they inherit the mask
  // and the signals come to sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  bool usage = false;
  std::unique_ptr<http::ConsoleServer> server = StartConsole(args, error, usage);
  if (!server) {
    std::cerr << "logicprocessor serve: " << error << "\n";
    return usage ? 2 : 1;
  }
  if (!args.readyFile.empty() && !WriteReadyFile(args.readyFile, server->Port())) {
    std::cerr << "logicprocessor serve: cannot write the ready file " << args.readyFile << "\n";
    return 1;
  }
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    // The set holds three signals, so whatever is not SIGHUP is SIGINT or SIGTERM and ends the
    // loop.
    if (signal != SIGHUP) break;
    // StartConsole is not called again after a reload, so the listen address and file names it
    // worked out at the start are not worked out anew here.
    std::vector<lp::settings::ConfigError> errors = lp::settings::ReloadConfiguration();
    if (errors.empty()) {
      std::cerr << "logicprocessor serve: configuration read again\n";
    } else {
      std::cerr << lp::settings::FormatConfigErrors(errors)
                << "logicprocessor serve: the new configuration was refused; the old one stays\n";
    }
  }
  server->Stop();
  return 0;
}

// Adds the archive's text index, or removes it when `drop` is set. The names are printed after the
// archive call has returned, so a call that throws lists none and gives status 1.
int RunTextIndex(const std::string& config, bool drop) {
  if (!LoadConfigurationOrReport(config)) return 1;
  const std::string url = DatabaseUrl();
  try {
    const std::vector<std::string> names = drop ? lp::archive::DropTextIndex(url) : lp::archive::AddTextIndex(url);
    for (const std::string& name : names) {
      std::cout << (drop ? "dropped " : "text index ") << name << "\n";
    }
    std::cout << (drop ? "searches of " : "searches of ") << lp::archive::RedactedUrl(url)
              << (drop ? " read rows again\n" : " go through it; every store now costs more (docs/archive.md)\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "logicprocessor text-index: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace lp::host

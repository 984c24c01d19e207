// logicprocessor: the program people run. It reads syslog and W3C logs (files,
// standard input or the network), drives the engine and writes the alerts.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <iostream>

#include "Commands.h"
#include "tools/ToolCommands.h"
#include "Version.h"
#include "logicprocessor/common/Distance.h"
#include "net/Sockets.h"
#include "service/Cores.h"

namespace {

using lp::host::InputKind;

constexpr int kUsageError = 2;
// ReportUnknownCommand runs before CLI11 parses, so a subcommand added to the app must also be
// named here or in kToolCommandNames; otherwise it is turned away as unknown although CLI11 knows
// it.
constexpr const char* kCommandNames[] = {"process", "listen", "check", "explain", "serve", "text-index", "outbox", "run"};

// Printed below the --help text. The commands return these numbers from their own code, so a
// status changed there has to be changed here by hand.
constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0    everything read was handled and stored\n"
    "  1    something failed: an input could not be read, the archive refused rows,\n"
    "       a port was in use, a configuration checked by `check` has mistakes\n"
    "       (or warnings, with --strict), a case of `test` failed, a Sigma rule\n"
    "       was not converted\n"
    "  2    a usage mistake, or a configuration file (or cases file) that was refused\n"
    "  3    every row is kept, but some wait in the spool for the database server\n"
    "       (they are stored when it answers), or alerts wait in the outbox for their\n"
    "       server (they are delivered by the next run or `outbox retry`)\n"
    "  130  process: ended by SIGINT or SIGTERM (what was read is stored)\n";

// A first argument that is not an option and names no command: CLI11 would
// only say that a command is needed.
bool ReportUnknownCommand(int argc, char** argv) {
  // With no argument, or with an option first, CLI11 is left to answer: it handles --help and
  // --version and says when a command is needed.
  if (argc < 2 || argv[1][0] == '-') return false;
  const std::string_view given = argv[1];
  std::string_view best;
  // The comparison below is strict, so 3 stands for "nothing close enough" and distances of 1 and
  // 2 qualify. "lisen" is one edit from "listen", which is then suggested. On a tie the name
  // listed first stays.
  size_t bestDistance = 3;  // at most two edits away
  std::vector<const char*> names(std::begin(kCommandNames), std::end(kCommandNames));
  names.insert(names.end(), std::begin(lp::host::kToolCommandNames), std::end(lp::host::kToolCommandNames));
  for (const char* name : names) {
    // An exact match returns before anything is printed, even when a similar name had already been
    // noted as best.
    if (given == name) return false;
    const size_t d = lp::text::Distance(given, name);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  std::cerr << "logicprocessor: unknown command '" << given << "'";
  if (!best.empty()) std::cerr << "; did you mean '" << best << "'?";
  std::cerr << "\nRun with --help for the commands.\n";
  return true;
}

// --config, else the file LOGICPROCESSOR_CONFIG names; empty (and said) when neither.
bool ResolveConfig(const char* command, std::string& config) {
  // The option wins over the environment, which is read only when the option was left out. A
  // variable that is set but empty leaves config empty and so ends in the same message as no
  // variable. The command name serves only for that message.
  if (config.empty()) {
    if (const char* fromEnvironment = std::getenv("LOGICPROCESSOR_CONFIG")) config = fromEnvironment;
  }
  if (!config.empty()) return true;
  std::cerr << "logicprocessor " << command << ": give --config FILE (or set LOGICPROCESSOR_CONFIG)\n";
  return false;
}

void AddConfigOption(CLI::App* command, std::string& config) {
  // The option is not marked as required, because ResolveConfig may still fill the value from the
  // environment after parsing. CLI11 writes through the reference, so the string must outlive the
  // parse.
  command->add_option("--config", config, "The configuration file (default: $LOGICPROCESSOR_CONFIG)")
      ->type_name("FILE");
}

const CLI::Validator& ListenAddressCheck() {
  // One validator is made on the first call and shared by the options that take an address. CLI11
  // reads an empty string as "accepted" and other text as the error to show, so the exception of
  // the parser becomes a usage mistake at the command line. The parsed address is dropped here:
  // the option keeps the text.
  static const CLI::Validator check(
      [](std::string& text) {
        try {
          lp::host::ParseListenAddress(text);
          return std::string();
        } catch (const std::invalid_argument& error) {
          return std::string(error.what());
        }
      },
      "");
  return check;
}

void AddFormatOption(CLI::App* command, lp::host::AlertFormat& format) {
  // The transformer replaces the typed word by the enum value, so a new format needs an entry here
  // to be accepted. Case does not matter: "JSON" gives Json. The empty description keeps CLI11's
  // own list of the choices out of the help, which names them already.
  const std::map<std::string, lp::host::AlertFormat> formats{{"xml", lp::host::AlertFormat::Xml},
                                                             {"json", lp::host::AlertFormat::Json}};
  command->add_option("--format", format, "How --alerts are written: xml (the engine's, the default) or json lines")
      ->type_name("FORMAT")
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case).description(""));
}

// An option that takes a whole number from `low` to `high`.
template <typename T>
CLI::Option* AddBounded(CLI::App* command, const std::string& name, T& value, const std::string& help,
                        const char* unit, int low, int high) {
  // Both ends are allowed. A value outside the range, or one that is no whole number, fails in the
  // parse, so the commands need not test for it. The empty description means the help shows only
  // the unit and the help text, not the limits.
  return command->add_option(name, value, help)->type_name(unit)->check(CLI::Range(low, high).description(""));
}

// Where the alerts go and how rows are batched: process and listen alike.
void AddAlertAndBatchOptions(CLI::App* command, std::string& alerts, lp::host::AlertFormat& format, size_t& batch,
                             int& batchMilliseconds, const char* batchHelp, const char* waitHelp) {
  // The help texts are parameters because the two commands differ in their default batch size and
  // in which rows wait. The defaults themselves are whatever the variables hold before the parse;
  // the texts only repeat them, so both have to be changed together.
  command->add_option("--alerts", alerts, "Where the alerts go (default: standard output)")->type_name("FILE");
  AddFormatOption(command, format);
  // The lowest value is 1 for rows and for the wait, so a batch size or a wait of zero cannot be
  // typed. The longest wait, 60000 ms, is one minute.
  AddBounded(command, "--batch", batch, batchHelp, "N", 1, 1000000);
  AddBounded(command, "--batch-ms", batchMilliseconds, waitHelp, "MS", 1, 60000);
}

// The targets of the parse and the subcommands it can choose. CLI11 holds references to these
// fields from the moment an option is added, so the object must stay in place, neither copied nor
// moved, until the parse is over. The App pointers belong to the app and are used by Run to ask
// which command was given.
struct Commands {
  CLI::App* process = nullptr;
  CLI::App* listen = nullptr;
  CLI::App* check = nullptr;
  CLI::App* explain = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* textIndex = nullptr;
  std::string textIndexConfig;
  bool textIndexDrop = false;
  CLI::App* outbox = nullptr;
  lp::host::OutboxArguments outboxArgs;
  CLI::App* run = nullptr;
  lp::host::RunArguments runArgs;
  lp::host::ProcessArguments processArgs;
  lp::host::ServeArguments serveArgs;
  lp::host::ListenArguments listenArgs;
  lp::host::ExplainArguments explainArgs;
  lp::host::ToolCommands tools;
  // The file to check can be given as an option or as a plain argument. They are kept apart so
  // that Run can see when two different ones were given.
  std::string checkConfig, checkFile;
  bool checkStrict = false;
  // The kinds are kept as typed words; Run looks them up in its table to get the InputKind.
  std::string processKind = "auto", explainKind = "syslog";
  // Flags can only switch something on, so these hold the negative form and Run stores the
  // opposite in the arguments.
  bool noProgress = false, noSummary = false;
  // Plain seconds for the parser; Run turns them into durations in the connection limits. The help
  // texts in AddListen state the same defaults, 600 and 10.
  int tcpIdleSeconds = 600;
  int tlsHandshakeSeconds = 10;
};

// The TLS options go together: false (the mistake said) when they do not.
bool TlsOptionsAgree(const lp::host::ListenArguments& args) {
  // Checks what CLI11's per-option checks do not cover here: options that need each other. Only
  // the first mistake found is said, and no file is opened.
  const lp::host::TlsOptions& files = args.tlsOptions;
  const char* mistake = nullptr;
  // Giving --tls with a certificate but no key ends here, as does a key without a certificate.
  if (!args.tls.empty() && (files.certificate.empty() || files.key.empty())) {
    mistake = "--tls needs --tls-cert FILE and --tls-key FILE";
  } else if (args.tls.empty() && (!files.certificate.empty() || !files.key.empty() || !files.clientCa.empty())) {
    // Without --tls, a certificate, key or client CA would have no effect, so it is refused
    // instead of being ignored. A client name given alone is not caught by this condition but by
    // the next one.
    mistake = "--tls-cert, --tls-key and --tls-client-ca go with --tls ADDR:PORT";
  } else if (!files.clientNames.empty() && files.clientCa.empty()) {
    mistake = "--tls-client-name goes with --tls-client-ca FILE (the CA that vouches for the names)";
  }
  if (mistake) std::cerr << "logicprocessor listen: " << mistake << "\n";
  return mistake == nullptr;
}

// The store's hand-off, the same for process and listen.
void AddWaitForStore(CLI::App* command, bool& waitForStore) {
  // Without the flag the variable keeps its default, and the help describes that case as handing
  // the store to a writer thread.
  command->add_flag("--wait-for-store", waitForStore,
                    "Each engine thread waits for its batch's commit before it judges the next, instead of "
                    "handing the store to the archive's writer thread (slower; the engine's log then says "
                    "each store that failed)");
}

void AddProcess(CLI::App& app, Commands& c) {
  lp::host::ProcessArguments& args = c.processArgs;
  c.process = app.add_subcommand("process", "Run log files (or standard input, \"-\") through the rules");
  AddConfigOption(c.process, args.config);
  // The list may stay empty, which the help defines as standard input, so the argument is not
  // marked as required.
  c.process->add_option("inputs", args.inputs, "Log files or folders; none or - for standard input")->type_name("FILE");
  AddAlertAndBatchOptions(c.process, args.alerts, args.alertFormat, args.batch, args.batchMilliseconds,
                          "Rows per batch (default 10000)",
                          "Standard input or a pipe: longest wait of a row before its batch goes, in ms (default 200)");
  c.process->add_flag("--restart", args.restart,
                      "Read every file from its start, not from where an earlier run stored it to");
  // This limits how many are kept, not how many servers a run may read: beyond the number, the one
  // used least recently makes room.
  AddBounded(c.process, "--w3c-processors", args.w3cProcessors,
             "W3C processors kept at once; beyond, the one used least recently is released (default 1024)",
             "N", 1, 60000);
  c.process->add_option("--kind", c.processKind, "auto (by the first line, the default), syslog or w3c")
      ->type_name("KIND")
      ->check(CLI::IsMember({"auto", "syslog", "w3c"}, CLI::ignore_case).description(""));
  c.process->add_option("--computer", args.computer,
                        "Source of syslog lines that name no host, and name of every W3C processor "
                        "(default: this machine's name; s-computername or the file's name)")
      ->type_name("NAME");
  // Set before the option is added, so the number of cores is what remains when --threads is not
  // typed. The range below is checked on a typed value.
  args.threads = lp::host::CoresAvailable();
  c.process->add_option("--threads", args.threads,
                        "Engine threads for syslog lines and W3C entries, the rows of each computer on one of them "
                        "(default: the cores available; 1: all on one thread)")
      ->type_name("N")
      ->check(CLI::Range(1, 256).description(""));
  c.process->add_flag("--no-progress", c.noProgress, "Show no progress bar");
  AddWaitForStore(c.process, args.waitForStore);
  c.process->add_flag("--no-summary", c.noSummary, "Print no summary at the end");
}

void AddListen(CLI::App& app, Commands& c) {
  lp::host::ListenArguments& args = c.listenArgs;
  c.listen = app.add_subcommand("listen", "Receive syslog over UDP (RFC 5426), TCP (RFC 6587) and TLS (RFC 5425)");
  AddConfigOption(c.listen, args.config);
  // The three address options are each optional to the parser. That at least one is given is
  // tested in Run, after the parse.
  c.listen->add_option("--udp", args.udp, "Where to receive datagrams")->type_name("ADDR:PORT")->check(ListenAddressCheck());
  c.listen->add_option("--tcp", args.tcp, "Where to accept connections")->type_name("ADDR:PORT")->check(ListenAddressCheck());
  c.listen->add_option("--tls", args.tls, "Where to accept TLS connections (needs --tls-cert and --tls-key)")
      ->type_name("ADDR:PORT")
      ->check(ListenAddressCheck());
  c.listen->add_option("--tls-cert", args.tlsOptions.certificate, "The server's certificate (PEM, its chain after it)")
      ->type_name("FILE");
  c.listen->add_option("--tls-key", args.tlsOptions.key, "The certificate's private key (PEM, without a passphrase)")
      ->type_name("FILE");
  c.listen->add_option("--tls-client-ca", args.tlsOptions.clientCa,
                       "Ask clients for a certificate, and refuse those without one this CA (PEM) signed")
      ->type_name("FILE");
  c.listen->add_option("--tls-client-name", args.tlsOptions.clientNames,
                       "With --tls-client-ca: a name the client's certificate must have (DNS name, else common name; "
                       ".example.com: any name below); repeat for more")
      ->type_name("NAME");
  // Written to the Commands object and not to the listen arguments, since the limit there is a
  // duration that Run fills in. The same goes for --tcp-idle-timeout.
  AddBounded(c.listen, "--tls-handshake-timeout", c.tlsHandshakeSeconds,
             "Seconds a TLS connection has for its handshake before it is closed (default 10)",
             "S", 1, 3600);
  AddAlertAndBatchOptions(c.listen, args.alerts, args.alertFormat, args.batch, args.batchMilliseconds,
                          "Rows per batch (default 1000; up to ten times that while more messages wait)",
                          "Longest wait of a row before its batch goes, in ms (default 200)");
  AddWaitForStore(c.listen, args.waitForStore);
  c.listen->add_flag("--source-from-address", args.sourceFromAddress,
                     "Resolve computers by the sender's address, not by the host name in the message");
  // The upper limit is 86400 * 7 = 604800 seconds, one week. Zero is refused, so it cannot be used
  // to mean "no limit".
  AddBounded(c.listen, "--tcp-idle-timeout", c.tcpIdleSeconds,
             "Seconds a TCP or TLS connection may stay silent before it is closed (default 600)",
             "S", 1, 86400 * 7);
  AddBounded(c.listen, "--tcp-per-source", args.tcpLimits.perSource,
             "TCP and TLS connections one address may hold at once, of each (default 64)",
             "N", 1, 1000000);
  c.listen->add_option("--ready-file", args.readyFile,
                       "Write \"udp PORT\", \"tcp PORT\" and \"tls PORT\" lines to this file once listening")
      ->type_name("FILE");
  // The shift gives 1048576 MiB, which is 1 TiB, as the largest value accepted; at least 1 MiB
  // must be given.
  AddBounded(c.listen, "--queue-memory", args.queueMemoryMiB,
             "MiB of received messages held in memory while the engine is busy (default 64)",
             "MIB", 1, 1 << 20);
  c.listen->add_flag("--queue-durable", args.queueDurable,
                     "Every message through the disk queue, synced, and kept across a restart: a killed "
                     "program loses only those the engine had taken (docs/reliability.md)");
  // Unlike the memory limit this one may be 0, which turns the disk part off. The largest value is
  // 16777216 MiB, or 16 TiB.
  AddBounded(c.listen, "--queue-disk", args.queueDiskMiB,
             "MiB of received messages held on disk, in the log directory, once memory is full "
             "(default 2048; 0: none)",
             "MIB", 0, 1 << 24);
  // As in AddProcess, the default must be in place before the parse, which overwrites it only when
  // the option is given.
  args.threads = lp::host::CoresAvailable();
  AddBounded(c.listen, "--threads", args.threads,
             "Engine threads, the rows of each computer on one of them (default: the cores available)",
             "N", 1, 256);
  AddBounded(c.listen, "--archive-timeout", args.archiveTimeoutSeconds,
             "Seconds a store may wait for the archive (an SQLite lock, a PostgreSQL statement or answer) "
             "before its batch goes to the spool (default 10)",
             "S", 1, 3600);
  AddBounded(c.listen, "--shutdown-timeout", args.shutdownSeconds,
             "Seconds after SIGTERM to store what was received before the program ends anyway (default 10)",
             "S", 1, 3600);
}

void AddCheckAndExplain(CLI::App& app, Commands& c) {
  c.check = app.add_subcommand("check", "Check a configuration file");
  AddConfigOption(c.check, c.checkConfig);
  // A second way to name the file, so that `check FILE` works without --config. Run merges the
  // two.
  c.check->add_option("file", c.checkFile, "The configuration file (as --config)")->type_name("FILE");
  c.check->add_flag("--strict", c.checkStrict, "Exit with 1 on warnings too (rules that can never fire, unused rule sets)");

  lp::host::ExplainArguments& args = c.explainArgs;
  c.explain = app.add_subcommand("explain", "Show how one line goes through the rules");
  AddConfigOption(c.explain, args.config);
  c.explain->add_option("--kind", c.explainKind, "syslog (default) or w3c")
      ->type_name("KIND")
      ->check(CLI::IsMember({"syslog", "w3c"}, CLI::ignore_case).description(""));
  c.explain->add_option("--computer", args.computer,
                        "W3C: the web server (default: s-computername); syslog: source of a line naming no host")
      ->type_name("NAME");
  // The space as delimiter lets one quoted argument carry the names as a log header writes them:
  // "date time c-ip" becomes three names.
  c.explain->add_option("--fields", args.fields, "W3C: the #Fields names of the line (default: the usual IIS fields)")
      ->type_name("NAMES")
      ->delimiter(' ');
  // The one argument in this file that the parser itself insists on: leaving it out is a parse
  // error, and so exit status 2.
  c.explain->add_option("line", args.line, "The log line")->required()->type_name("LINE");
}

void AddServe(CLI::App& app, Commands& c) {
  lp::host::ServeArguments& args = c.serveArgs;
  c.serve = app.add_subcommand("serve", "Serve the read-only web console and JSON API over the archive");
  AddConfigOption(c.serve, args.config);
  // No default is filled in here, so that an address left out can be told from one that was typed
  // and the configuration's console.listen can apply.
  c.serve->add_option("--listen", args.listen,
                      "Where to serve (default: the configuration's console.listen, else 127.0.0.1:8080; "
                      "port 0: any free port). An address other than loopback needs a token or password file")
      ->type_name("ADDR:PORT")
      ->check(ListenAddressCheck());
  c.serve->add_option("--token-file", args.tokenFile, "A file holding the bearer token requests must bring")
      ->type_name("FILE");
  c.serve->add_option("--password-file", args.passwordFile, "A file holding \"user:password\" for a browser login")
      ->type_name("FILE");
  c.serve->add_option("--certificate", args.certificate, "PEM certificate: serve HTTPS (with --key)")->type_name("FILE");
  c.serve->add_option("--key", args.key, "PEM private key of the certificate")->type_name("FILE");
  // Ten years of 365 days are 315360000 seconds, which still fits the int parameters of
  // AddBounded.
  AddBounded(c.serve, "--silent-after", args.silentAfterSeconds,
             "Seconds without rows after which a computer shows as silent (default 3600)",
             "S", 1, 10 * 365 * 86400);
  c.serve->add_option("--ready-file", args.readyFile, "Write \"http PORT\" to this file once serving")
      ->type_name("FILE");

  // A subcommand of its own, registered here beside serve. It has only a file and a flag, which
  // therefore sit directly in Commands instead of in an arguments struct.
  c.textIndex = app.add_subcommand(
      "text-index", "Make the archive's text index, so that searches of the messages need not read rows "
                    "(every store then costs more: docs/archive.md)");
  AddConfigOption(c.textIndex, c.textIndexConfig);
  c.textIndex->add_flag("--drop", c.textIndexDrop, "Drop the text index instead");
}

void AddOutbox(CLI::App& app, Commands& c) {
  lp::host::OutboxArguments& args = c.outboxArgs;
  c.outbox = app.add_subcommand("outbox", "Show and handle the alerts waiting for delivery (docs/delivery.md)");
  AddConfigOption(c.outbox, args.config);
  // The word must match exactly: "list" is accepted, "LIST" is not, since this check has no
  // ignore_case. An action left out keeps the value the arguments started with.
  c.outbox->add_option("action", args.action,
                       "list (the default): what waits and the dead letters; retry: dead letters back and "
                       "everything delivered now; purge: forget the dead letters")
      ->type_name("ACTION")
      ->check(CLI::IsMember({"list", "retry", "purge"}).description(""));
  // The parser accepts this flag with the other actions too; the help ties its meaning to purge.
  c.outbox->add_flag("--waiting", args.purgeWaiting, "purge: forget the messages still waiting too");
}

void AddRun(CLI::App& app, Commands& c) {
  // The inputs come from the configuration, so there are no address or file options as in listen
  // and process, only what concerns this one start of the service.
  c.run = app.add_subcommand("run", "Run the service: the configuration's inputs, the engine, the archive, "
                                    "the console and the metrics endpoint, until SIGTERM");
  AddConfigOption(c.run, c.runArgs.config);
  c.run->add_option("--ready-file", c.runArgs.readyFile,
                    "Write \"udp PORT\", \"tcp PORT\", \"metrics PORT\" and \"http PORT\" lines here once serving")
      ->type_name("FILE");
  c.run->add_flag("--foreground", c.runArgs.foreground,
                  "Write the service's messages to standard error, not (once it has started) to the diagnostic log");
  // The two queue options have the same limits and stated defaults as those of listen; a change to
  // one command's limits does not reach the other.
  AddBounded(c.run, "--queue-memory", c.runArgs.queueMemoryMiB,
             "MiB of received messages held in memory while the engine is busy (default 64)", "MIB", 1, 1 << 20);
  AddBounded(c.run, "--queue-disk", c.runArgs.queueDiskMiB,
             "MiB of received messages held on disk, in the log directory, once memory is full "
             "(default 2048; 0: none). Followed files and the journal wait when both are full; sockets lose "
             "(and count) what does not fit",
             "MIB", 0, 1 << 24);
}

// Starts the command that was parsed and returns its exit status. Each branch finishes its
// arguments first, then checks them, then resolves the configuration, so a usage mistake is said
// before a missing configuration and before any work begins.
int Run(Commands& c) {
  const std::map<std::string, InputKind> kinds{
      {"auto", InputKind::Auto}, {"syslog", InputKind::Syslog}, {"w3c", InputKind::W3c}};
  // A negative status means that none of the tool commands was given, and the search goes on
  // below. ResolveConfig is handed over so that those commands find their configuration by the
  // same rule.
  if (const int status = lp::host::RunToolCommands(c.tools, ResolveConfig); status >= 0) return status;
  if (c.process->parsed()) {
    c.processArgs.kind = kinds.at(c.processKind);
    c.processArgs.progress = !c.noProgress;
    c.processArgs.summary = !c.noSummary;
    if (!ResolveConfig("process", c.processArgs.config)) return kUsageError;
    return lp::host::RunProcess(c.processArgs);
  }
  if (c.listen->parsed()) {
    // The limits have to be set before RunListen is called, as the parser filled only the plain
    // seconds.
    c.listenArgs.tcpLimits.idle = std::chrono::seconds(c.tcpIdleSeconds);
    c.listenArgs.tcpLimits.handshake = std::chrono::seconds(c.tlsHandshakeSeconds);
    // Each address may be missing, but not all three: there would be nothing to listen on.
    if (c.listenArgs.udp.empty() && c.listenArgs.tcp.empty() && c.listenArgs.tls.empty()) {
      std::cerr << "logicprocessor listen: give --udp, --tcp, --tls or several of them\n";
      return kUsageError;
    }
    if (!TlsOptionsAgree(c.listenArgs)) return kUsageError;
    if (!ResolveConfig("listen", c.listenArgs.config)) return kUsageError;
    return lp::host::RunListen(c.listenArgs);
  }
  if (c.check->parsed()) {
    // Naming the file twice is accepted when both texts are equal. They are compared as typed, so
    // "a.yaml" and "./a.yaml" count as different files.
    if (!c.checkFile.empty() && !c.checkConfig.empty() && c.checkFile != c.checkConfig) {
      std::cerr << "logicprocessor check: give the file once (--config FILE or FILE)\n";
      return kUsageError;
    }
    // After the test above at most one distinct name is left, and it is moved to where
    // ResolveConfig looks. When both are empty the environment decides.
    if (c.checkConfig.empty()) c.checkConfig = c.checkFile;
    if (!ResolveConfig("check", c.checkConfig)) return kUsageError;
    return lp::host::RunCheck(c.checkConfig, c.checkStrict);
  }
  if (c.run->parsed()) {
    if (!ResolveConfig("run", c.runArgs.config)) return kUsageError;
    return lp::host::RunDaemon(c.runArgs);
  }
  if (c.serve->parsed()) {
    if (!ResolveConfig("serve", c.serveArgs.config)) return kUsageError;
    return lp::host::RunServe(c.serveArgs);
  }
  if (c.textIndex->parsed()) {
    if (!ResolveConfig("text-index", c.textIndexConfig)) return kUsageError;
    return lp::host::RunTextIndex(c.textIndexConfig, c.textIndexDrop);
  }
  if (c.outbox->parsed()) {
    if (!ResolveConfig("outbox", c.outboxArgs.config)) return kUsageError;
    return lp::host::RunOutbox(c.outboxArgs);
  }
  // No test is needed for explain: main requires one subcommand, and the others have returned by
  // now. A new command therefore needs its branch above this point, or it would run as explain.
  c.explainArgs.kind = kinds.at(c.explainKind);
  if (!ResolveConfig("explain", c.explainArgs.config)) return kUsageError;
  return lp::host::RunExplain(c.explainArgs);
}

}  // namespace

// Registers the commands, parses, sets the signals and then runs what was chosen. Mistakes in the
// command line end with 2 before any command starts; an exception from a running command ends with
// 1.
int main(int argc, char** argv) {
  CLI::App app{"logicprocessor: the rules engine of a log-monitoring service"};
  // Exactly one subcommand must be given. Run depends on this when it takes explain as the
  // remaining case.
  app.require_subcommand(1);
  app.footer(kExitStatuses);
  // Given as a function, so the version text is put together only when --version is used.
  app.set_version_flag("--version", [] { return lp::host::VersionText(); }, "Print the versions and exit");
  // Filled by the parse through the references the Add functions hand to CLI11, and read by Run
  // afterwards, so it lives until main returns.
  Commands commands;
  AddProcess(app, commands);
  AddListen(app, commands);
  AddCheckAndExplain(app, commands);
  AddServe(app, commands);
  AddRun(app, commands);
  lp::host::AddToolCommands(app, commands.tools);
  AddOutbox(app, commands);
  // Must come before the parse: CLI11 would otherwise report the word first, without the
  // suggestion.
  if (ReportUnknownCommand(argc, argv)) return kUsageError;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version end here too, with status 0.
    return app.exit(error) == 0 ? 0 : kUsageError;
  }
  // A reader of the alerts that goes away (`| head`) must not end the run: the
  // rows still go to the archive.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit reached (a full quota) makes writes fail, which the
  // archive reports, instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // Separate from the try around the parse, because the statuses differ: what fails from here on
  // is no usage mistake. Only exceptions derived from std::exception are turned into a message and
  // a status.
  try {
    return Run(commands);
  } catch (const std::exception& error) {
    std::cerr << "logicprocessor: " << error.what() << "\n";
    return 1;
  }
}

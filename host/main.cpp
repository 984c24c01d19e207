// logicprocessor: the program people run. It reads syslog and W3C logs (files,
// standard input or the network), drives the engine and writes the alerts.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "Commands.h"
#include "net/Sockets.h"

int main(int argc, char** argv) {
  using lp::host::InputKind;
  CLI::App app{"logicprocessor: the rules engine of a log-monitoring service"};
  app.require_subcommand(1);
  const std::map<std::string, InputKind> kinds{
      {"auto", InputKind::Auto}, {"syslog", InputKind::Syslog}, {"w3c", InputKind::W3c}};

  lp::host::ProcessArguments process;
  CLI::App* processCommand =
      app.add_subcommand("process", "Run log files (or standard input, \"-\") through the rules");
  processCommand->add_option("--config", process.config, "The configuration file")->required();
  processCommand->add_option("inputs", process.inputs, "Log files or folders; none or - for standard input");
  processCommand->add_option("--alerts", process.alerts, "Where the alert XML goes (default: standard output)");
  processCommand->add_option("--batch", process.batch, "Rows per batch (default 10000)")->check(CLI::Range(1, 1000000));
  std::string processKind = "auto";
  processCommand->add_option("--kind", processKind, "Kind of the inputs: auto (by the first line, the default), syslog or w3c")
      ->check(CLI::IsMember({"auto", "syslog", "w3c"}, CLI::ignore_case));
  processCommand->add_option("--computer", process.computer,
                             "Source of syslog lines that name no host, and name of every W3C processor "
                             "(default: this machine's name; s-computername or the file's name)");
  processCommand->add_flag("!--no-progress", process.progress, "Show no progress bar");
  processCommand->add_flag("!--no-summary", process.summary, "Print no summary at the end");

  lp::host::ListenArguments listen;
  CLI::App* listenCommand = app.add_subcommand("listen", "Receive syslog over UDP (RFC 5426) and TCP (RFC 6587)");
  listenCommand->add_option("--config", listen.config, "The configuration file")->required();
  const CLI::Validator listenAddress(
      [](std::string& text) {
        try {
          lp::host::ParseListenAddress(text);
          return std::string();
        } catch (const std::invalid_argument& error) {
          return std::string(error.what());
        }
      },
      "ADDR:PORT");
  listenCommand->add_option("--udp", listen.udp, "ADDR:PORT to receive datagrams on")->check(listenAddress);
  listenCommand->add_option("--tcp", listen.tcp, "ADDR:PORT to accept connections on")->check(listenAddress);
  listenCommand->add_option("--alerts", listen.alerts, "Where the alert XML goes (default: standard output)");
  listenCommand->add_option("--batch", listen.batch, "Rows per batch at most (default 1000)")->check(CLI::Range(1, 1000000));
  listenCommand->add_option("--batch-ms", listen.batchMilliseconds, "Longest wait of a row before its batch goes, in ms (default 200)")
      ->check(CLI::Range(1, 60000));
  listenCommand->add_flag("--source-from-address", listen.sourceFromAddress,
                          "Resolve computers by the sender's address, not by the host name in the message");
  int tcpIdleSeconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(listen.tcpLimits.idle).count());
  listenCommand->add_option("--tcp-idle-timeout", tcpIdleSeconds,
                            "Seconds a TCP connection may stay silent before it is closed (default 600)")
      ->check(CLI::Range(1, 86400 * 7));
  listenCommand->add_option("--tcp-per-source", listen.tcpLimits.perSource,
                            "TCP connections one address may hold at once (default 64)")
      ->check(CLI::Range(1, 1000000));
  listenCommand->add_option("--ready-file", listen.readyFile,
                            "Write \"udp PORT\" and \"tcp PORT\" lines to this file once listening");

  std::string checkConfig;
  CLI::App* checkCommand = app.add_subcommand("check", "Check a configuration file");
  checkCommand->add_option("--config", checkConfig, "The configuration file")->required();

  lp::host::ExplainArguments explain;
  CLI::App* explainCommand = app.add_subcommand("explain", "Show how one line goes through the rules");
  explainCommand->add_option("--config", explain.config, "The configuration file")->required();
  std::string explainKind = "syslog";
  explainCommand->add_option("--kind", explainKind, "syslog (default) or w3c")
      ->check(CLI::IsMember({"syslog", "w3c"}, CLI::ignore_case));
  explainCommand->add_option("--computer", explain.computer,
                             "W3C: the web server (default: s-computername); syslog: source of a line naming no host");
  explainCommand->add_option("--fields", explain.fields,
                             "W3C: the #Fields names of the line (default: the usual IIS fields)")
      ->delimiter(' ');
  explainCommand->add_option("line", explain.line, "The log line")->required();

  CLI11_PARSE(app, argc, argv);
  process.kind = kinds.at(processKind);
  listen.tcpLimits.idle = std::chrono::seconds(tcpIdleSeconds);
  explain.kind = kinds.at(explainKind);
  // A reader of the alerts that goes away (`| head`) must not end the run: the
  // rows still go to the archive.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit reached (a full quota) makes writes fail, which the
  // archive reports, instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    if (processCommand->parsed()) return lp::host::RunProcess(process);
    if (listenCommand->parsed()) {
      if (listen.udp.empty() && listen.tcp.empty()) {
        std::cerr << "logicprocessor listen: give --udp, --tcp or both\n";
        return 2;
      }
      return lp::host::RunListen(listen);
    }
    if (checkCommand->parsed()) return lp::host::RunCheck(checkConfig);
    if (explainCommand->parsed()) return lp::host::RunExplain(explain);
  } catch (const std::exception& error) {
    std::cerr << "logicprocessor: " << error.what() << "\n";
    return 1;
  }
  return 2;
}

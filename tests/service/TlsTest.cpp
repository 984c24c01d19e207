// Syslog over TLS, as senders reach `listen --tls` and `run`'s tls input:
// certificates made once for the suite by `openssl req`, a real TLS client
// (Python's ssl module), and clients that must be refused without harm to
// the others: no certificate under mutual TLS, one from another CA, plain
// TCP on the TLS port, a client that never starts its handshake.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "Fixture.h"
#include "Net.h"

namespace lp::e2e {
namespace {

constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";

// A command of the shell, its standard output kept; the exit status.
int Shell(const std::string& command, std::string* out = nullptr) {
  const fs::path output = fs::temp_directory_path() / ("lp-tls-shell-" + std::to_string(getpid()) + ".txt");
  const int status = std::system((command + " > " + output.string() + " 2>&1").c_str());
  if (out) *out = ReadFile(output);
  fs::remove(output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TlsTest : public E2eTest {
 protected:
  // A CA, a server certificate for localhost and 127.0.0.1 and two client
  // certificates it signed (sender, intruder), and a stranger's self-signed
  // certificate.
  static void SetUpTestSuite() {
    certs = fs::temp_directory_path() / ("lp-tls-certs-" + std::to_string(getpid()));
    fs::create_directories(certs);
    const std::string in = "cd " + certs.string() + " && ";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    WriteFile(certs / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string commands[] = {
        "openssl req -x509" + key + "-days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem",
        "openssl req" + key + "-subj /CN=localhost -keyout server.key -out server.csr",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
        "-out server.pem",
        "openssl req" + key + "-subj /CN=sender -keyout client.key -out client.csr",
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem",
        "openssl req" + key + "-subj /CN=intruder -keyout intruder.key -out intruder.csr",
        "openssl x509 -req -in intruder.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out intruder.pem",
        "openssl req -x509" + key + "-days 2 -subj /CN=stranger -keyout stranger.key -out stranger.pem",
        "chmod 600 *.key",
    };
    for (const std::string& command : commands) {
      std::string out;
      ASSERT_EQ(Shell(in + command, &out), 0) << command << "\n" << out;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(certs); }

  static std::string Cert(const std::string& name) { return (certs / name).string(); }

  // Sends `bytes` with the Python client; its exit status (0 sent, 3
  // refused), `out` its words.
  int Send(int port, const std::string& bytes, const std::string& identity = "", std::string* out = nullptr) {
    WriteFile(work / "client-input", bytes);
    std::string command = "/usr/bin/python3 " + (SourceDir() / "tests" / "service" / "tls_client.py").string() + " " +
                          std::to_string(port) + " " + Cert("ca.pem");
    if (!identity.empty()) command += " " + Cert(identity + ".pem") + " " + Cert(identity + ".key");
    return Shell(command + " < " + (work / "client-input").string(), out);
  }

  std::unique_ptr<Program> Listen(std::map<std::string, int>& ports, std::vector<std::string> extra) {
    fs::remove(work / "ready.txt");
    std::vector<std::string> args = {"listen",    "--config",   "config.yaml", "--tls",    "127.0.0.1:0",
                                     "--tls-cert", Cert("server.pem"), "--tls-key", Cert("server.key"),
                                     "--ready-file", "ready.txt", "--alerts",   "alerts.xml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto program = std::make_unique<Program>(args, work);
    if (Eventually([&] { return fs::exists(work / "ready.txt"); })) {
      std::istringstream in(ReadFile(work / "ready.txt"));
      std::string kind;
      int port = 0;
      while (in >> kind >> port) ports[kind] = port;
    }
    return program;
  }

  std::set<std::string> Messages() {
    std::set<std::string> messages;
    for (const auto& row : Query(Archive(), "SELECT MESSAGE FROM SYSLOG_MESSAGES")) messages.insert(row[0]);
    return messages;
  }

  static inline fs::path certs;
};

std::string Line(const std::string& message) { return "<13>Dec 10 06:55:46 sender app: " + message; }

// Waits until the server has closed `fd`; true when it did.
bool ClosedByServer(int fd) {
  return Eventually([&] {
    pollfd p{fd, POLLIN, 0};
    char buffer[512];
    return poll(&p, 1, 0) == 1 && read(fd, buffer, sizeof buffer) <= 0;
  });
}

TEST_F(TlsTest, MessagesArriveWhilePlainAndSilentClientsAreRefused) {
  Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = Listen(ports, {"--tls-handshake-timeout", "1", "--tcp", "127.0.0.1:0"});
  ASSERT_GT(ports["tls"], 0) << program->Err();
  ASSERT_GT(ports["tcp"], 0) << program->Err();

  // A client that connects and never says a word holds no slot for long.
  const sockaddr_in to = Loopback(ports["tls"]);
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Plain syslog on the TLS port: refused by the handshake, and not stored.
  const int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(plain, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string text = Line("plain-text") + "\n";
  ASSERT_EQ(write(plain, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_TRUE(ClosedByServer(plain));
  close(plain);

  // Both framings (RFC 5425 octet counting, and line ends), a message that
  // spans several TLS records, and a second client at the same time.
  const std::string big(40000, 'x');
  std::string out;
  ASSERT_EQ(Send(ports["tls"], Frame(Line("counted-1")) + Frame(Line("counted-2")) + Line("by-line") + "\n" +
                                   Frame(Line(big)),
                 "", &out),
            0)
      << out << program->Err();
  ASSERT_EQ(Send(ports["tls"], Frame(Line("second-client"))), 0);
  ASSERT_TRUE(SendStream(ports["tcp"], Frame(Line("over-plain-tcp"))));  // the TCP port beside it
  EXPECT_TRUE(ClosedByServer(silent));
  close(silent);

  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_EQ(Messages(),
            (std::set<std::string>{"counted-1", "counted-2", "by-line", big, "second-client", "over-plain-tcp"}));
  const std::string err = program->Err();
  EXPECT_EQ(SummaryValue(err, "received over TLS"), 5) << err;
  EXPECT_EQ(SummaryValue(err, "TLS connections refused by the handshake"), 2) << err;
}

TEST_F(TlsTest, MutualTlsRefusesClientsWithoutACertificateOfTheCa) {
  Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = Listen(ports, {"--tls-client-ca", Cert("ca.pem")});
  ASSERT_GT(ports["tls"], 0) << program->Err();
  EXPECT_NE(program->Err().find("client certificates required"), std::string::npos) << program->Err();

  // The client's messages go before the server's verdict on its
  // certificate comes (TLS 1.3); they must not be stored all the same.
  const struct {
    const char* identity;
    const char* message;
    int status;  // 0 sent, 3 refused
  } cases[] = {
      {"client", "with-certificate", 0},
      {"", "without-certificate", 3},
      {"stranger", "from-another-ca", 3},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Send(ports["tls"], Frame(Line(c.message)), c.identity, &out), c.status) << c.message << ": " << out;
  }
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_EQ(Messages(), std::set<std::string>{"with-certificate"});
  const std::string err = program->Err();
  EXPECT_EQ(SummaryValue(err, "TLS connections refused by the handshake"), 2) << err;
  EXPECT_NE(err.find("peer did not return a certificate"), std::string::npos) << err;
}

TEST_F(TlsTest, RunReceivesOverTlsWithFilesNamedInTheConfiguration) {
  // Paths relative to the configuration's folder; a key every user may read;
  // of the CA's clients, only the sender's name is let in.
  fs::create_directories(work / "tls");
  for (const char* name : {"server.pem", "server.key", "ca.pem"}) fs::copy_file(Cert(name), work / "tls" / name);
  chmod((work / "tls" / "server.key").c_str(), 0644);
  Config(std::string(kArchiveAll) +
         "inputs:\n  syslog:\n    tls: {listen: 127.0.0.1:0, cert: tls/server.pem, key: tls/server.key, "
         "client_ca: tls/ca.pem, client_names: [sender]}\nmetrics:\n  listen: 127.0.0.1:0\n");
  Program run({"run", "--config", "config.yaml", "--ready-file", "ready.txt"}, work);
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready.txt"); })) << run.Err();
  const std::string ready = ReadFile(work / "ready.txt");
  const int port = std::stoi(ready.substr(ready.find("tls ") + 4));
  httplib::Client metrics("127.0.0.1", std::stoi(ready.substr(ready.find("metrics ") + 8)));
  std::string out;
  ASSERT_EQ(Send(port, Frame(Line("through-run")), "client", &out), 0) << out << run.Err();
  EXPECT_EQ(Send(port, Frame(Line("no-certificate")), "", &out), 3) << out;
  EXPECT_EQ(Send(port, Frame(Line("from-the-intruder")), "intruder", &out), 3) << out;
  EXPECT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE = 'through-run'") == 1;
  }, 60s)) << run.Err();
  // The refusal shows in the metrics while the service runs.
  EXPECT_TRUE(Eventually([&] {
    auto answer = metrics.Get("/metrics");
    return answer && answer->body.find("\nlogicprocessor_tls_handshakes_failed_total 2\n") != std::string::npos;
  })) << run.Err();
  run.Signal(SIGTERM);
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(Messages(), std::set<std::string>{"through-run"});
  const std::string err = run.Err();
  EXPECT_NE(err.find("is open to every user of this machine (mode 0644)"), std::string::npos) << err;
  // Nothing of the key itself is ever written out.
  const std::string key = ReadFile(work / "tls" / "server.key");
  const std::string body = key.substr(key.find('\n') + 1, 40);
  EXPECT_EQ(err.find(body), std::string::npos) << err;
}

TEST_F(TlsTest, UnusableFilesAndOptionsEndTheRunBeforeAnythingIsReceived) {
  Config(kArchiveAll);
  ASSERT_EQ(Shell("cd " + work.string() + " && openssl pkey -in " + Cert("client.key") +
                  " -aes256 -passout pass:secret -out locked.key"),
            0);
  WriteFile(work / "empty.pem", "");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {{"--tls-cert", Cert("server.pem"), "--tls-key", "missing.key"}, 1, "TLS key missing.key: No such file"},
      {{"--tls-cert", Cert("server.pem"), "--tls-key", Cert("client.key")}, 1, "does not belong to the certificate"},
      {{"--tls-cert", Cert("client.pem"), "--tls-key", "locked.key"}, 1, "protected by a passphrase"},
      {{"--tls-cert", Cert("server.pem"), "--tls-key", Cert("server.key"), "--tls-client-ca", "empty.pem"},
       1,
       "TLS client CA empty.pem"},
      {{"--tls-cert", Cert("server.pem"), "--tls-key", Cert("server.key"), "--tls-client-ca", Cert("ca.pem"),
        "--tls-client-name", "*.example.com"},
       1,
       "write '.example.com' for every name below"},
      {{"--tls-cert", Cert("server.pem")}, 2, "--tls needs --tls-cert FILE and --tls-key FILE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"listen", "--config", "config.yaml", "--tls", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = RunProgram(args, work);
    EXPECT_EQ(result.status, c.status) << c.said << "\n" << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
  }
  const Result stray =
      RunProgram({"listen", "--config", "config.yaml", "--udp", "127.0.0.1:0", "--tls-key", "k"}, work);
  EXPECT_EQ(stray.status, 2);
  EXPECT_NE(stray.err.find("go with --tls ADDR:PORT"), std::string::npos) << stray.err;
}

}  // namespace
}  // namespace lp::e2e

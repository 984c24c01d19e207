/*
 * Serves the console's pages, assets and JSON API through cpp-httplib, with or without TLS. Start
 * reads the secrets, refuses option sets it cannot honour, creates the server, registers the
 * routes and only then hands it to ServeOnThread; Stop joins that thread. Each request first
 * passes the pre-routing handler, where Authorized compares the Authorization header with the
 * secrets, and then reaches an asset or ConsoleApi. The secrets are written before the thread
 * starts and only read by the requests, so they have no lock.
 */
#include "http/ConsoleServer.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

#include "http/Assets.h"
#include "http/Serving.h"

namespace lp::host::http {
namespace {

// Pages build their content from text nodes only and load nothing from
// elsewhere; the policy makes any markup that slipped into a value inert.
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const char* ContentType(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const Asset* FindAsset(std::string_view path) {
  for (const Asset& asset : Assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// The first line of a secret file, without its line end. False when the
// file cannot be read or holds nothing.
bool ReadSecret(const std::string& path, std::string& secret) {
  std::ifstream in(path, std::ios::binary);
  if (!in || !std::getline(in, secret)) return false;
  // getline removes only the line feed, so a file with CRLF line ends would otherwise leave a
  // carriage return inside the secret.
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return !secret.empty();
}

// Comparison whose time does not depend on where the texts differ.
bool SameSecret(std::string_view given, std::string_view expected) {
  // Unequal lengths set a bit that the |= below can never clear. The loop runs over the expected
  // length whatever was given, with 0 standing in for missing characters.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

// Each character adds 6 bits, and a byte leaves as soon as 8 are held. For "TWFu", T (19) and W
// (22) make 12 bits, 1238; shifted right by the 4 left over that is 77, 'M', and the rest gives
// "an". A character outside the alphabet yields empty text, and = ends the input.
std::string DecodeBase64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) return {};
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

void SetCommonHeaders(httplib::Response& response) {
  response.set_header("Content-Security-Policy", kSecurityPolicy);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Cache-Control", "no-store");
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

ConsoleServer::ConsoleServer(ConsoleOptions options, std::shared_ptr<ConsoleApi> api)
    : options(std::move(options)), api(std::move(api)) {}

// Ending the thread here is required: destroying a std::thread that is still joinable terminates
// the program.
ConsoleServer::~ConsoleServer() { Stop(); }

bool ConsoleServer::Start(std::string& error) {
  if (!options.tokenFile.empty() && !ReadSecret(options.tokenFile, token)) {
    error = "cannot read a token from " + options.tokenFile;
    return false;
  }
  if (!options.passwordFile.empty() &&
      (!ReadSecret(options.passwordFile, credentials) || credentials.find(':') == std::string::npos)) {
    error = "cannot read \"user:password\" from " + options.passwordFile;
    return false;
  }
  if (!IsLoopbackAddress(options.address) && token.empty() && credentials.empty()) {
    error = "the console on " + options.address +
            " can be reached from other machines: give a token file or a password file";
    return false;
  }
  if (options.certificate.empty() != options.key.empty()) {
    error = "HTTPS needs both a certificate file and a key file";
    return false;
  }
  if (!options.certificate.empty()) {
    auto secure = std::make_unique<httplib::SSLServer>(options.certificate.c_str(), options.key.c_str());
    if (!secure->is_valid()) {
      error = "cannot use the certificate " + options.certificate + " with the key " + options.key;
      return false;
    }
    server = std::move(secure);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Routes go in before the thread starts, because requests read the tables that this call fills.
  Route();
  port = ServeOnThread(*server, options.address, options.port, thread, error);
  if (port <= 0) {
    // If the wait for the start timed out, the thread still uses the server, so it is joined
    // before the server is destroyed.
    StopServing(server.get(), thread);
    server.reset();
    return false;
  }
  return true;
}

void ConsoleServer::Stop() { StopServing(server.get(), thread); }

bool ConsoleServer::Authorized(const std::string& header) const {
  if (token.empty() && credentials.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kBasic = "Basic ";
  std::string_view given(header);
  // A header of a configured scheme is decided by that scheme, with no second try against the
  // other. Malformed Base64 decodes to empty text, which cannot equal the credentials, known to be
  // non-empty in that branch.
  if (!token.empty() && given.substr(0, kBearer.size()) == kBearer) {
    return SameSecret(given.substr(kBearer.size()), token);
  }
  if (!credentials.empty() && given.substr(0, kBasic.size()) == kBasic) {
    return SameSecret(DecodeBase64(given.substr(kBasic.size())), credentials);
  }
  return false;
}

void ConsoleServer::Route() {
  server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // Set before the check so that the 401 answer carries these headers too.
    SetCommonHeaders(response);
    if (Authorized(request.get_header_value("Authorization"))) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 401;
    if (!credentials.empty()) response.set_header("WWW-Authenticate", "Basic realm=\"logicprocessor console\"");
    else response.set_header("WWW-Authenticate", "Bearer");
    response.set_content("{\"error\":\"this console asks for a token or a login\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  server->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/alerts");
  });
  // Every page is the one application; its script reads the path.
  for (const char* page : {"/alerts", "/rules", "/computers", "/search", "/config", "/row"}) {
    server->Get(page, [](const httplib::Request&, httplib::Response& response) {
      const Asset* index = FindAsset("/index.html");
      response.set_content(index->bytes.data(), index->bytes.size(), ContentType(index->path));
    });
  }
  // "/assets/app.js" looks up "/app.js"; the pattern admits no slash, so only names directly under
  // /assets/ match.
  server->Get(R"(/assets/([a-z0-9_.-]+))", [](const httplib::Request& request, httplib::Response& response) {
    const Asset* asset = FindAsset("/" + request.matches[1].str());
    if (asset == nullptr) {
      response.status = 404;
      return;
    }
    response.set_content(asset->bytes.data(), asset->bytes.size(), ContentType(asset->path));
  });
  server->Get(R"(/api(/.*))", [this](const httplib::Request& request, httplib::Response& response) {
    std::map<std::string, std::string> params;
    // A parameter given twice keeps its last value, since the map holds one per name.
    for (const auto& [name, value] : request.params) params[name] = value;
    ApiAnswer answer = api->Answer(request.matches[1].str(), params);
    response.status = answer.status;
    response.set_content(answer.json, "application/json");
  });
}

}  // namespace lp::host::http

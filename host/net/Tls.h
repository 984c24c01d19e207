// Syslog over TLS (RFC 5425), the server's side, through OpenSSL: the
// context made once from the certificate, the key and the client CA, and the
// session of each accepted connection (see net/StreamSession.h).
//
//  1. TLS 1.2 at least; no renegotiation (a client cannot make the server
//     redo a handshake's work on an open connection).
//  2. With a client CA, mutual TLS: the handshake fails for a client that
//     shows no certificate, or one the CA did not sign; with client names
//     too, for a client whose certificate names none of them (its DNS
//     names, or its common name when it has none; a name that starts with a
//     dot matches every name below it; "*.example.com" in a certificate
//     matches one label).
//  3. The key is read once, when the context is made, so that it may stay
//     readable by root alone when the service gives root up afterwards. A
//     key with a passphrase is refused, not asked for. A key file that every
//     user may read is warned about.
//  4. No text this file gives out holds a secret: errors name the file and
//     OpenSSL's reason, never contents.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/StreamSession.h"

namespace lp::host {

struct TlsOptions {
  std::string certificate;  // PEM: the server's certificate, then its chain
  std::string key;          // PEM, unencrypted
  std::string clientCa;     // PEM: the CAs a client's certificate must come from; empty: none asked for
  std::vector<std::string> clientNames;  // with clientCa: the names a client's certificate may have; empty: any
};

class TlsContext {
 public:
  // Loads the files; `warn` gets each warning line (without its LF).
  // Raises std::runtime_error naming the file and what is wrong with it.
  TlsContext(const TlsOptions& files, const std::function<void(const std::string&)>& warn);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The session of an accepted socket; null when OpenSSL has no memory for
  // it. The context must outlive its sessions.
  std::unique_ptr<StreamSession> NewSession(int fd) const;
  bool AsksForClientCertificates() const { return mutual; }

 private:
  struct Openssl;
  std::unique_ptr<Openssl> openssl;
  bool mutual = false;
};

}  // namespace lp::host

#include "net/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace lp::host {
namespace {

// OpenSSL's reason for what just failed, and its queue emptied.
std::string Reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Raises when the file cannot be read, naming it; the mode for the caller.
mode_t Readable(const std::string& what, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("TLS " + what + " " + path + ": " + std::strerror(errno));
  }
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else {
    throw std::runtime_error("TLS " + what + " " + path + ": " + std::strerror(errno));
  }
  return info.st_mode;
}

// Refuses to ask for a passphrase: a service has nobody to ask.
int NoPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return 0;
}

class TlsSession final : public StreamSession {
 public:
  explicit TlsSession(SSL* ssl) : ssl(ssl) {}
  ~TlsSession() override { SSL_free(ssl); }

  ReadResult Read(char* buffer, size_t size, std::string& error) override {
    ERR_clear_error();
    errno = 0;
    wantWrite = false;
    if (!established) {
      const int rc = SSL_do_handshake(ssl);
      if (rc != 1) return Trouble(rc, error);
      established = true;
    }
    size_t n = 0;
    const int rc = SSL_read_ex(ssl, buffer, size, &n);
    if (rc == 1) return {Status::Data, n};
    return Trouble(rc, error);
  }

  short Events() const override { return static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)); }
  bool Established() const override { return established; }
  bool HasBuffered() const override { return established && !broken && SSL_pending(ssl) > 0; }

  void Close() override {
    // After a fatal error the session may not say goodbye (OpenSSL forbids it).
    if (established && !broken) SSL_shutdown(ssl);
    ERR_clear_error();
    if (!broken) return;
    // The alert that says why is on its way; bytes of the peer left unread
    // would make the close a reset, which can discard the alert before the
    // peer reads it. What has arrived is read away (bounded).
    const int fd = SSL_get_fd(ssl);
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    for (int i = 0; i < 4 && ::read(fd, sink, sizeof sink) > 0; ++i) {
    }
  }

 private:
  ReadResult Trouble(int rc, std::string& error) {
    const int code = SSL_get_error(ssl, rc);
    switch (code) {
      case SSL_ERROR_WANT_READ:
        return {Status::Again, 0};
      case SSL_ERROR_WANT_WRITE:
        wantWrite = true;
        return {Status::Again, 0};
      case SSL_ERROR_ZERO_RETURN:  // the peer's goodbye, or its end of stream
        return {Status::Ended, 0};
      default:
        break;
    }
    broken = true;
    if (code == SSL_ERROR_SYSCALL) {
      error = errno != 0 ? std::strerror(errno) : "the peer closed the connection";
      if (!established) error += " during the handshake";
      ERR_clear_error();
    } else {
      error = Reason();
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK) error += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
    }
    return {Status::Failed, 0};
  }

  SSL* ssl;
  bool established = false;
  bool wantWrite = false;
  bool broken = false;
};

}  // namespace

struct TlsContext::Openssl {
  SSL_CTX* ctx = nullptr;
  ~Openssl() { SSL_CTX_free(ctx); }
};

TlsContext::TlsContext(const TlsOptions& files, const std::function<void(const std::string&)>& warn)
    : openssl(std::make_unique<Openssl>()) {
  ERR_clear_error();
  SSL_CTX* ctx = openssl->ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("TLS: " + Reason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Senders often close without TLS's goodbye; their stream ends all the same.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumed sessions of verified clients need a context of their own.
  static const unsigned char kSessionContext[] = "logicprocessor syslog";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  Readable("certificate", files.certificate);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1) {
    throw std::runtime_error("TLS certificate " + files.certificate + ": " + Reason());
  }
  if (const X509* certificate = SSL_CTX_get0_certificate(ctx)) {
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
      warn("the TLS certificate " + files.certificate + " has expired: clients that check it will not connect");
    }
  }

  const mode_t mode = Readable("key", files.key);
  if (mode & (S_IROTH | S_IWOTH)) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    warn("the TLS key " + files.key + " is open to every user of this machine (mode " + octal +
         "): make it readable by its owner alone (chmod 600)");
  }
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &asked);
  const bool keyLoaded = SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!keyLoaded && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    throw std::runtime_error("TLS key " + files.key + " does not belong to the certificate " + files.certificate);
  }
  if (!keyLoaded) {
    if (asked) {
      ERR_clear_error();
      throw std::runtime_error("TLS key " + files.key +
                               ": the key is protected by a passphrase, which the service cannot ask for; "
                               "give it a key without one");
    }
    throw std::runtime_error("TLS key " + files.key + ": " + Reason());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    throw std::runtime_error("TLS key " + files.key + " does not belong to the certificate " + files.certificate);
  }

  if (files.clientCa.empty()) return;
  Readable("client CA", files.clientCa);
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
  if (names == nullptr || SSL_CTX_load_verify_locations(ctx, files.clientCa.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    const std::string reason = ERR_peek_error() != 0 ? Reason() : "no certificate in it";
    throw std::runtime_error("TLS client CA " + files.clientCa + ": " + reason);
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // the context owns them now
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The names are checked with the chain, so a client of another name fails
  // its handshake as one of another CA does.
  X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  for (const std::string& name : files.clientNames) {
    if (name.find('*') != std::string::npos) {
      throw std::runtime_error("TLS client name '" + name + "': a wildcard would match no certificate; write '" +
                               name.substr(name.find('*') + 1) + "' for every name below");
    }
    if (X509_VERIFY_PARAM_add1_host(verify, name.c_str(), name.size()) != 1) {
      throw std::runtime_error("TLS client name '" + name + "': " + Reason());
    }
  }
  mutual = true;
}

TlsContext::~TlsContext() = default;

std::unique_ptr<StreamSession> TlsContext::NewSession(int fd) const {
  SSL* ssl = SSL_new(openssl->ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return std::make_unique<TlsSession>(ssl);
}

}  // namespace lp::host

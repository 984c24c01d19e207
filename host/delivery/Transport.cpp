/*
 * Sends mail and webhook posts through libcurl and sorts each result into accepted, try again or
 * refused for good. Both transports work alike: reset the kept handle, apply the common options,
 * add their own, run the transfer and classify what came back. The transfer blocks the calling
 * thread until it ends, times out or the shared stop flag aborts it. Option data such as the error
 * buffer, header list and message body is lent to libcurl by pointer, so it has to live until the
 * transfer returns.
 */
#include "delivery/Transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace lp::host::delivery {

// Owns a curl easy handle and the header list given to it.
class CurlHandle {
 public:
  CurlHandle() : handle(curl_easy_init()) {
    if (handle == nullptr) throw std::runtime_error("libcurl could not make a handle");
  }
  ~CurlHandle() {
    curl_slist_free_all(list);
    curl_easy_cleanup(handle);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return handle; }
  // A new list for the next transfer; the former one is freed.
  curl_slist* SetList(const std::vector<std::string>& items) {
    // libcurl does not copy a list it is given, so the list stays owned here until the next call
    // or the destructor.
    curl_slist_free_all(list);
    list = nullptr;
    for (const std::string& item : items) list = curl_slist_append(list, item.c_str());
    return list;
  }

 private:
  CURL* handle;
  curl_slist* list = nullptr;
};

namespace {

// The server's answer is kept up to this size: a peer cannot make the
// outbox or the memory grow with it.
constexpr size_t kMaxAnswer = 2048;

size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (answer->size() < kMaxAnswer) answer->append(data, std::min(n, kMaxAnswer - answer->size()));
  // The full size is returned even when part was dropped, because libcurl treats a smaller number
  // as a write error and fails the transfer. With 2000 bytes held and 100 arriving, 48 are kept
  // and 100 reported.
  return n;
}

int AbortWhenStopping(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which both
  // transports report as Temporary, so a message cut off by stopping is not refused.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct Upload {
  const std::string* data;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // Hands out at most what is left; once everything is sent this is 0, which tells libcurl that
  // the upload is complete.
  const size_t n = std::min(size * count, upload->data->size() - upload->offset);
  std::memcpy(buffer, upload->data->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

void CommonOptions(CURL* curl, const lp::settings::ChannelSettings& channel, const std::atomic<bool>& stop,
                   char* error) {
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Seconds become milliseconds, so 2.5 gives 2500. The same limit applies to connecting and to
  // the whole transfer, connecting included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(channel.timeoutSeconds * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(channel.timeoutSeconds * 1000));
  // libcurl calls the progress function only when this is 0; without it the stop flag would go
  // unnoticed during a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
  if (!channel.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, channel.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, channel.verifyPeer ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, channel.verifyPeer ? 2L : 0L);
}

std::string ErrorText(CURLcode rc, const char* error) {
  // libcurl does not fill the buffer for every failure, so the general text for the code stands in
  // when it is empty.
  return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
}

// Failures of the connection or of the session, not of the message: tried
// again, whatever code the server gave.
bool ConnectionTrouble(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_LOGIN_DENIED:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// The variable wins over the file when both are set. Only the file's first line counts, less a
// trailing carriage return from Windows line ends. A failure is told through `error`; with neither
// source configured the password is empty and `error` stays untouched.
std::string ReadPassword(const lp::settings::ChannelSettings& channel, std::string& error) {
  if (!channel.passwordEnvironment.empty()) {
    const char* value = std::getenv(channel.passwordEnvironment.c_str());
    if (value == nullptr) error = "the variable " + channel.passwordEnvironment + " that holds the password is not set";
    return value != nullptr ? value : "";
  }
  if (!channel.passwordFile.empty()) {
    std::ifstream file(channel.passwordFile);
    std::string line;
    if (!file || !std::getline(file, line)) {
      error = "the password file " + channel.passwordFile + " cannot be read";
      return "";
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return "";
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outcome HttpOutcome(long status) {
  if (status >= 200 && status < 300) return Outcome::Accepted;
  // Status 0 means that no response came. Whatever matches neither test is permanent, redirects
  // included: 204 is accepted, 429 and 503 are tried again, 302 and 404 are refused.
  if (status == 408 || status == 429 || status >= 500 || status == 0) return Outcome::Temporary;
  return Outcome::Permanent;
}

SmtpTransport::SmtpTransport(const lp::settings::ChannelSettings& channel_, const std::atomic<bool>& stop_)
    : channel(channel_), stop(stop_), curl(std::make_unique<CurlHandle>()) {
  InitCurl();
  if (!channel.username.empty()) password = ReadPassword(channel, passwordError);
}

SmtpTransport::~SmtpTransport() = default;

SendResult SmtpTransport::Send(const std::string& to, const std::string& message) {
  // Without its password the channel cannot log in, so nothing is sent and the message waits. The
  // password is read only in the constructor, so a corrected one needs a new transport.
  if (!passwordError.empty()) return {Outcome::Temporary, passwordError};
  CURL* c = curl->get();
  // Clears the options, among them pointers to the former call's locals, but keeps open
  // connections for reuse.
  curl_easy_reset(c);
  char error[CURL_ERROR_SIZE] = {};
  CommonOptions(c, channel, stop, error);
  const bool implicitTls = channel.security == lp::settings::SmtpSecurity::ImplicitTls;
  const std::string url =
      std::string(implicitTls ? "smtps://" : "smtp://") + channel.server + ":" + std::to_string(channel.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Demands TLS: if the server does not offer it, the transfer fails with CURLE_USE_SSL_FAILED, a
  // temporary outcome, instead of going on in plain text.
  if (channel.security == lp::settings::SmtpSecurity::StartTls) curl_easy_setopt(c, CURLOPT_USE_SSL, CURLUSESSL_ALL);
  if (!channel.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, channel.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  const std::string from = "<" + channel.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, curl->SetList({"<" + to + ">"}));
  Upload upload{&message};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_OK) return {Outcome::Accepted, "250"};
  std::string answer = ErrorText(rc, error);
  if (code != 0) answer += " (server said " + std::to_string(code) + ")";
  // 530, 534, 535, 538: the server wants a login (or a better one) - the
  // channel's settings are at fault, not the message, which waits for them.
  const bool loginTrouble = code == 530 || code == 534 || code == 535 || code == 538;
  // Permanent takes a 5xx reply that is neither a connection nor a login problem: 550 for an
  // unknown mailbox is permanent, while 451 and 535 are tried again.
  if (!ConnectionTrouble(rc) && !loginTrouble && code >= 500 && code < 600) return {Outcome::Permanent, answer};
  return {Outcome::Temporary, answer};
}

HttpTransport::HttpTransport(const lp::settings::ChannelSettings& channel_, const std::atomic<bool>& stop_)
    : channel(channel_), stop(stop_), curl(std::make_unique<CurlHandle>()) {
  InitCurl();
}

HttpTransport::~HttpTransport() = default;

SendResult HttpTransport::Post(const std::string& body) {
  CURL* c = curl->get();
  curl_easy_reset(c);
  char error[CURL_ERROR_SIZE] = {};
  CommonOptions(c, channel, stop, error);
  curl_easy_setopt(c, CURLOPT_URL, channel.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // "Expect:" with no value removes the header that libcurl may add to larger posts, which would
  // make it wait for a 100 Continue before sending the body.
  std::vector<std::string> headers{"Content-Type: application/json", "Expect:"};
  for (const auto& [name, value] : channel.headers) headers.push_back(name + ": " + value);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, curl->SetList(headers));
  // The body is not copied, and its size is given explicitly so that libcurl does not look for a
  // terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::string answer;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  // HTTP error statuses do not end up here: libcurl reports them as CURLE_OK unless told
  // otherwise, so they are judged by HttpOutcome below.
  if (rc != CURLE_OK) return {Outcome::Temporary, ErrorText(rc, error)};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return {HttpOutcome(status), "HTTP " + std::to_string(status) + (answer.empty() ? "" : ": " + answer)};
}

}  // namespace lp::host::delivery

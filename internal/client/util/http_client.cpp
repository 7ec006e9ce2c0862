/*
 * Sends HTTPS requests over HTTP/2 through libcurl's multi interface, and turns curl results and
 * TLS observations into typed errors. Do borrows a Slot (a multi handle plus the TLS observations
 * of one transfer) from the client's idle list. It then builds an easy handle whose callbacks fill
 * a stack Transfer, and drives it with perform and poll until the transfer ends, fails or the
 * scope ends. The SSL_CTX callback applies the client's TLSConfig to each new connection and
 * records what the handshake saw in the slot's observations, which Do reads to classify failures.
 * Slots go back to the idle list after each call, so a client's connections can serve its later
 * requests; the mutex guards only that list.
 */
#include "internal/client/util/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stop_token>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/util/certificate/openssl_tls.h"

namespace qn::clientutil {
namespace {

// Compares byte by byte after lowering each byte; the cast to unsigned char keeps std::tolower
// defined for bytes above 127. "Content-Type" and "content-type" match, and strings of different
// lengths fail before any byte is compared.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// curl_global_init must run once before any handle is made and is not safe to run concurrently, so
// call_once makes the first client constructed do it, even when several are built on different
// threads at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank input gives "". Example: "
// application/json\r\n" gives "application/json", with b at 1 and e at the final n.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// What the callbacks of one transfer fill in.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Marks that onBody refused a chunk, which is how Do tells the body cap apart from other
  // CURLE_WRITE_ERROR causes.
  bool tooLarge = false;
  // Set by the SSL_CTX callback.
  const certificate::TLSConfig* config = nullptr;
  // Points into the Slot, so the observations outlive the removal of the easy handle and can still
  // be read after the loop.
  certificate::TlsObservations* obs = nullptr;
  // The reason ConfigureClientContext gave; Do reports it in place of curl's generic
  // CURLE_SSL_CERTPROBLEM text.
  std::optional<Error> setupError;
};

// curl write callback: each call hands over size*count body bytes. The cap is checked before
// appending, so the body never exceeds maxResponseBytes. With a cap of 10, after 8 bytes a 3-byte
// chunk gives 11 and is refused, while a body of exactly 10 bytes passes because the test is
// "greater than".
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > t->request->maxResponseBytes) {
    t->tooLarge = true;
    return 0;  // makes curl end the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

// curl header callback: called once per header line, CRLF included, for the status line, each
// field and the closing blank line. The blank line has no colon and is dropped; a line starting
// with a colon (an empty name) is dropped too.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts the header set anew.
    t->response.headers = HttpHeaders();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

// SSL_CTX callback, run by curl with the context a new connection will use, before that
// connection's handshake.
CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // A failure is kept in setupError, and CURLE_SSL_CERTPROBLEM aborts the transfer before any
  // handshake.
  if (auto st = certificate::ConfigureClientContext(ctx, *t->config, t->obs); !st.ok()) {
    t->setupError = st.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  // curl would offer http/1.1 beside h2; the handshake start replaces the list with h2 alone.
  t->obs->forcedAlpnWire = certificate::AlpnWire({"h2"});
  t->obs->requiredAlpn = "h2";
  // curl gives up on a failed write without reading what already arrived: a certificate
  // rejection whose reset beats our request would pass for a lost connection.
  t->obs->holdWriteFailures = true;
  return CURLE_OK;
}

// Deleters for unique_ptr, so every early return in Do frees what curl allocated.
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// One multi handle per Do in flight; its connection cache stays with the slot between calls, which
// is how a client reuses connections. multi is null when curl_multi_init fails, and Do checks for
// that before using it.
struct HttpClient::Slot {
  CURLM* multi = nullptr;
  certificate::TlsObservations obs;
  Slot() : multi(curl_multi_init()) {}
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Appends even when the name is already present, so repeated fields keep every value, in order,
// for Values.
void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Removes every case-insensitive match first and then appends, so the field moves to the end of
// the order.
void HttpHeaders::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

// A linear scan; an absent field and a field with an empty value both give "", so Has is the way
// to tell them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

// Every phrase is a string literal with static storage, so the returned view never dangles; an
// unlisted code gives an empty view.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return "";
}

// 404 gives "404 Not Found"; 299 has no phrase and gives "299".
std::string StatusText(int code) {
  auto phrase = ReasonPhrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

HttpClient::HttpClient(certificate::TLSConfig config, std::optional<Duration> timeout)
    : config_(std::move(config)), timeout_(timeout) {
  // Ensures curl is initialised before Do creates any handle.
  globalInit();
}

HttpClient::~HttpClient() = default;

// Takes the most recently returned slot, or makes a new one after the lock is released, so
// building a multi handle never holds the mutex. The number of slots grows to the highest number
// of concurrent Do calls, and slots are freed only with the client.
std::unique_ptr<HttpClient::Slot> HttpClient::takeSlot() const {
  {
    std::lock_guard lk(slotsMu_);
    if (!idleSlots_.empty()) {
      auto slot = std::move(idleSlots_.back());
      idleSlots_.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

// Const, with mutable members, because Do is const and must still hand slots back.
void HttpClient::returnSlot(std::unique_ptr<Slot> slot) const {
  std::lock_guard lk(slotsMu_);
  idleSlots_.push_back(std::move(slot));
}

Result<HttpResponse> HttpClient::Do(const Scope& scope, const HttpRequest& request) const {
  const std::string context = fmt::format("{} \"{}\"", request.method, request.url);
  auto fail = [&](Error e) -> Result<HttpResponse> { return e.Wrap(context); };
  if (!request.url.starts_with("https://")) {
    return fail(Error("unsupported protocol scheme: only https is allowed",
                      ErrorKind::kInvalidArgument));
  }
  // A scope that has already ended fails here, before a slot is taken.
  if (auto err = scope.Err(); !err.ok()) return fail(err.error());

  auto slot = takeSlot();
  if (slot->multi == nullptr) return fail(Error("cannot create a transfer", ErrorKind::kGeneric));
  // Clears what the slot's previous transfer recorded, so old observations cannot shape this
  // call's error.
  slot->obs = certificate::TlsObservations{};

  // Declared before the transfer so that curl lets go of them first.
  std::unique_ptr<curl_slist, ListFree> headers;
  std::unique_ptr<curl_mime, MimeFree> mime;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(Error("cannot create a transfer", ErrorKind::kGeneric));
  CURL* e = easy.get();
  // Lives in this stack frame; its address goes to all three callbacks, so it must stay alive
  // until the handle is removed from the multi handle.
  Transfer t;
  t.request = &request;
  t.config = &config_;
  t.obs = &slot->obs;
  // Zeroed, so an empty first byte after the transfer means curl wrote no message.
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are returned to the caller as ordinary responses.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy and "*" as the no-proxy list make curl ignore every proxy variable.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals, which matters because Do runs on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Asks for HTTP/2 over TLS; curl alone could settle on HTTP/1.1, which the context callback and
  // the version check after the transfer refuse.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Sets TLS 1.3 as the minimum and the library's default as the maximum.
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  // The temporary string lasts until the end of this statement, and curl copies string options, so
  // it needs to live no longer.
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, std::string(certificate::TLSConfig::kGroups).c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The context callback installs every root we trust; curl's own bundle would be parsed
  // again into that store on each new connection.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Rounds down to milliseconds with 1 ms as the floor, because curl reads 0 as no limit: 300 ms
  // gives 300, and 500 µs would give 0 and becomes 1.
  if (timeout_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout_).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }

  // curl_slist_append returns the list head; release and reset keep the list owned by the
  // unique_ptr across each append.
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers.Fields()) {
    // "Name;" is curl's way of sending a field with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl adds these on its own; the system's requests carry only what they set.
  if (!request.headers.Has("Accept")) addHeader("Accept:");
  if (!request.headers.Has("Expect")) addHeader("Expect:");

  bool isPost = request.method == "POST";
  // A form: MIMEPOST makes curl send POST with its own multipart Content-Type and boundary, and
  // any other method replaces the verb through CUSTOMREQUEST. curl_mime_data copies the content,
  // and a part gets a filename and a type only when it has a filename.
  if (!request.parts.empty()) {
    mime.reset(curl_mime_init(e));
    for (const auto& p : request.parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.content.data(), p.content.size());
      if (!p.filename.empty()) {
        curl_mime_filename(part, p.filename.c_str());
        curl_mime_type(part, p.contentType.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    if (!isPost) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // NOBODY makes curl send HEAD and expect no body.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST always sends a body, even an empty one, while other methods send one only when it is
    // non-empty. POSTFIELDS does not copy, so request.body must stay unchanged until the transfer
    // ends. curl would add a form-urlencoded Content-Type; the empty "Content-Type:" removes it
    // unless the caller set one.
    if (isPost || !request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      if (!request.headers.Has("Content-Type")) addHeader("Content-Type:");
    }
    // For PUT, DELETE and the like, the verb replaces POST on the request line while the body
    // setup stays.
    if (!isPost) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set last, after every append including the Content-Type one, so curl gets the finished list.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLM* multi = slot->multi;
  // On failure the easy handle is freed before the slot returns, the same order used on every
  // later exit.
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    easy.reset();
    returnSlot(std::move(slot));
    return fail(Error("cannot start the transfer", ErrorKind::kGeneric));
  }
  std::optional<CURLcode> result;
  {
    // While this block runs, a stop of the scope's token wakes curl_multi_poll from whichever
    // thread stops it, so a cancel is seen at once rather than at the end of the poll. The
    // callback is gone before the handle is removed.
    std::stop_callback wake(scope.Token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      // Drains every queued message; only a DONE for this handle sets result.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      // A running count of 0 without a result, or a perform failure, leaves result empty, which is
      // handled below.
      if (result || running == 0 || scope.Done()) break;
      // Waits for socket activity, a wake-up or 1000 ms, so a scope that ends without a wake-up is
      // still noticed within about a second.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (scope.Done()) break;
    }
  }
  // Detaches the handle so the slot's multi handle is free for the next request; a connection curl
  // keeps stays in the multi handle's cache.
  curl_multi_remove_handle(multi, e);
  Transfer& tr = t;
  // Frees the easy handle, returns the slot and wraps the error, in that order.
  auto finish = [&](Error err) {
    easy.reset();
    returnSlot(std::move(slot));
    return fail(std::move(err));
  };

  // No result means the loop stopped early: the scope's error (cancel or deadline) comes first,
  // and a generic error is used otherwise.
  if (!result) {
    if (auto err = scope.Err(); !err.ok()) return finish(err.error());
    return finish(Error("transfer ended without a result", ErrorKind::kGeneric));
  }
  const certificate::TlsObservations& obs = *tr.obs;
  // curl's buffer carries the specific message; strerror of the code is the fallback.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*result);
  // The TLS observations are checked before curl's code, because a peer's alert, or a reset after
  // it, reaches curl as a plain send, receive or SSL error. In this order a rejected client
  // certificate still reads as a rejection.
  if (*result != CURLE_OK) {
    if (tr.setupError) return finish(*tr.setupError);
    if (obs.receivedAlert >= 0) return finish(certificate::RemoteAlertError(obs.receivedAlert));
    if (obs.writeFailed) return finish(certificate::HeldWriteFailure(obs));
    if (obs.alpnRefused) return finish(certificate::TlsFailure(nullptr, obs, ""));
    switch (*result) {
      // Shows the client time-out in milliseconds, e.g. "client time-out of 300ms exceeded"; with
      // no client time-out it shows 0ms.
      case CURLE_OPERATION_TIMEDOUT:
        return finish(Error(fmt::format("client time-out of {} exceeded ({})",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            timeout_.value_or(Duration(0))),
                                        detail),
                            ErrorKind::kDeadlineExceeded));
      case CURLE_WRITE_ERROR:
        // tooLarge separates the body cap (kHttp) from any other write failure (kIo).
        if (tr.tooLarge) {
          return finish(Error(fmt::format("response body exceeds the limit of {} bytes",
                                          request.maxResponseBytes),
                              ErrorKind::kHttp));
        }
        return finish(Error(detail, ErrorKind::kIo));
      // Failing to reach the host, or a connection that breaks or ends early, including a body cut
      // short, is kNetwork.
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return finish(Error(detail, ErrorKind::kNetwork));
      // Covers an untrusted CA and a certificate for another host name.
      case CURLE_PEER_FAILED_VERIFICATION:
        return finish(Error("tls: failed to verify certificate: " + detail, ErrorKind::kTls));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ENGINE_INITFAILED:
        return finish(Error("tls: " + detail, ErrorKind::kTls));
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return finish(Error(detail, ErrorKind::kInvalidArgument));
      default:
        return finish(Error(detail, ErrorKind::kHttp));
    }
  }

  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  // A completed transfer on any version other than HTTP/2 is still refused, even though a response
  // was read.
  if (version != CURL_HTTP_VERSION_2_0) {
    return finish(Error("server did not negotiate HTTP/2", ErrorKind::kHttp));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // curl's response code is that of the final response, after any 1xx; the headers match it
  // because onHeader starts over on each status line.
  HttpResponse response = std::move(tr.response);
  response.statusCode = static_cast<int>(code);
  response.status = StatusText(response.statusCode);
  response.protocol = "HTTP/2";
  easy.reset();
  returnSlot(std::move(slot));
  return response;
}

std::shared_ptr<HttpClient> NewHttpClient(certificate::TLSConfig config,
                                          std::optional<Duration> timeout) {
  // Each call makes a separate client, with its own slots and connections.
  return std::make_shared<HttpClient>(std::move(config), timeout);
}

std::shared_ptr<HttpClient> GetHttpClient() {
  // Default TLSConfig and the 15-second time-out; the three functions below differ only in the
  // certificate or time-out passed.
  return NewHttpClient(certificate::TLSConfig(), kDefaultHttpTimeout);
}

std::shared_ptr<HttpClient> GetHttpClientWithTimeout(Duration timeout) {
  return NewHttpClient(certificate::TLSConfig(), timeout);
}

std::shared_ptr<HttpClient> GetHttpClientWithCertificate(const certificate::Certificate& cert) {
  return NewHttpClient(certificate::TLSConfig(cert), kDefaultHttpTimeout);
}

std::shared_ptr<HttpClient> GetHttpClientWithCertificateAndTimeout(
    const certificate::Certificate& cert, Duration timeout) {
  return NewHttpClient(certificate::TLSConfig(cert), timeout);
}

}  // namespace qn::clientutil

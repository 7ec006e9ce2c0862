/*
 * Runs a TLS test server. The constructor configures one SSL_CTX from the options, binds the
 * listener and starts an accepting thread, which gives each accepted socket its own thread running
 * serve. serve does the handshake on a Conn and then passes the connection to nghttp2's HTTP/2
 * session, to a small HTTP/1.1 loop or to the raw handler; each of these hands parsed requests to
 * dispatch, which records them under mu_, picks the route and, for HTTP/2, queues a handshake
 * fault for the next accepted connection. Every wait also watches the stop signal, so Stop can
 * fire it and then join the acceptor and every connection thread.
 */
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tests/support/test_server.h"
#include "tests/support/test_socket.h"

namespace qn::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Setup failures abort the process instead of leaving a half-configured server running.
[[noreturn]] void serverFail(const char* what) {
  std::fprintf(stderr, "test server: %s failed\n", what);
  std::abort();
}

// Names are compared lowercased because HTTP field names are case-insensitive; the unsigned char
// parameter keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Used only for the HTTP/1.1 status line; a code not listed here gets the generic "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Status";
}


// The client's ALPN list is a sequence of length-prefixed names. For "\x02h2\x08http/1.1" the loop
// reads length 2 at i=0 and compares "h2", then moves i to 3 and reads length 8. The mode arrives
// through the callback argument, cast to an integer when the constructor registers the callback.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  auto mode = static_cast<ServerMode>(reinterpret_cast<std::intptr_t>(arg));
  std::string_view want = mode == ServerMode::kHttp2 ? "h2" : "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    // A length running past the end of the list stops the scan, so a malformed list counts as
    // offering nothing.
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // An HTTP/2 server has nothing to offer a client without h2; the others simply answer
  // without ALPN, as servers that predate it do.
  return mode == ServerMode::kHttp2 ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

// A verify callback that fails every chain: a client sending a valid certificate is still refused,
// with the rejected-certificate error.
int rejectEveryCertificate(int, X509_STORE_CTX* ctx) {
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The alert that ends a handshake armed to fail, as the application data of its SSL.
int handshakeFailureAlert = SSL_AD_HANDSHAKE_FAILURE;
// The SSL stores the address of one of these integers as app data for its whole life, which is why
// they have static storage.
int badCertificateAlert = SSL_AD_BAD_CERTIFICATE;

// Runs when the client hello arrives, before the server has chosen anything. An SSL without app
// data continues; an armed one fails the handshake with the stored alert, for example
// SSL_AD_BAD_CERTIFICATE for kRejectClientCertificate.
int failArmedHandshake(SSL* ssl, int* alert, void*) {
  auto* armed = static_cast<int*>(SSL_get_app_data(ssl));
  if (armed == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  *alert = *armed;
  return SSL_CLIENT_HELLO_ERROR;
}

// One accepted connection: blocking-style helpers over a non-blocking socket whose waits
// end when the server stops (the stop pipe becomes readable).
class Conn final : public RawTlsConn {
 public:
  // Conn closes only its own connection socket, after freeing the SSL; the stop handle belongs to
  // the server.
  Conn(sock::Socket fd, sock::Socket stopFd) : fd_(fd), stopFd_(stopFd) {}
  ~Conn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    sock::Close(fd_);
  }

  sock::Socket fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // Ready for the event: 1; time-out: 0; stop or failure: -1.
  int wait(sock::Event event, int timeoutMs) const { return sock::Wait(fd_, event, stopFd_, timeoutMs); }

  // The fault is armed before SSL_accept because the client-hello callback reads the app data
  // during the handshake. The loop retries after each WANT_READ or WANT_WRITE; waits have no time
  // limit, so only the peer, a failure or the stop signal ends them.
  bool Handshake(SSL_CTX* ctx, TransportFault fault, bool resetOnFailure) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, static_cast<int>(fd_));
    if (fault == TransportFault::kHandshakeFailure) SSL_set_app_data(ssl_, &handshakeFailureAlert);
    if (fault == TransportFault::kRejectClientCertificate) SSL_set_app_data(ssl_, &badCertificateAlert);
    for (;;) {
      int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // Clears this thread's OpenSSL error queue so that stale entries cannot affect later
        // SSL_get_error calls on the thread.
        ERR_clear_error();
        if (resetOnFailure) {
          resetClose();
        } else {
          lingerClose();
        }
        return false;
      }
      // When the stop fires, the function returns false without a special close; the destructor
      // closes the socket.
      if (wait(err == SSL_ERROR_WANT_READ ? sock::Event::kRead : sock::Event::kWrite, -1) != 1) return false;
    }
  }

  // Reads what is available: >0 bytes, 0 when nothing more is there right now, -1 at the
  // end of the stream or on failure.
  int readAvailable(std::string& into) {
    char buf[16384];
    int total = 0;
    // Keeps reading until OpenSSL would block, so one call drains every record already received.
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        total += n;
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return total;
      ERR_clear_error();
      // Bytes that arrived before an end or a failure are reported first; the caller meets the end
      // on a later call.
      return total > 0 ? total : -1;
    }
  }

  // Returns whatever is buffered, up to max, and fills only when the buffer is empty; nullopt
  // means a time-out or an end with nothing buffered.
  std::optional<std::string> Read(std::size_t max, milliseconds timeout) override {
    if (buffered_.empty() && !fill(Clock::now() + timeout)) return std::nullopt;
    std::size_t n = std::min(max, buffered_.size());
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  // One deadline covers every fill, so bytes trickling in slowly still time out as a whole; bytes
  // read so far stay buffered when it fails.
  std::optional<std::string> ReadExact(std::size_t n, milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (buffered_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  // The delimiter stays in the result: for "GET / HTTP/1.1\r\n\r\nbody" with "\r\n\r\n" it returns
  // everything through the blank line and leaves "body" buffered.
  std::optional<std::string> ReadUntil(std::string_view delimiter, milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto pos = buffered_.find(delimiter);
      if (pos != std::string::npos) {
        std::string out = buffered_.substr(0, pos + delimiter.size());
        buffered_.erase(0, pos + delimiter.size());
        return out;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // SSL_write may take only part of the bytes, so the loop resumes after the written count; either
  // kind of want can come back, and the wait follows the direction reported.
  bool Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return false;
      }
      if (wait(err == SSL_ERROR_WANT_READ ? sock::Event::kRead : sock::Event::kWrite, -1) != 1) return false;
    }
    return true;
  }

  // closed_ makes repeated calls do nothing, and after Abort it keeps Close from sending
  // close_notify over a socket that is already shut.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    sock::ShutdownBoth(fd_);
  }

  // After a failed handshake the alert is on its way, but closing a socket that still holds
  // unread client bytes sends a reset that can destroy the alert before the client reads
  // it. Half-close and drain instead, until the client closes or a second passes.
  void lingerClose() {
    // The write side is closed first so the client sees the end of the stream right after the
    // alert, while reading keeps the receive buffer empty.
    sock::ShutdownWrite(fd_);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    char junk[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      // Ends at the deadline, or on stop, time-out or a socket failure.
      if (left <= 0 || wait(sock::Event::kRead, static_cast<int>(left)) != 1) return;
      if (sock::Recv(fd_, junk, sizeof junk) <= 0) return;
    }
  }

  // A zero linger time makes the close (when the connection ends) send a reset at once.
  void resetClose() {
    // The socket is not closed here; the reset goes out when the destructor closes it.
    sock::SetResetOnClose(fd_);
  }

  // Ends the connection without close_notify, as a crashed peer or a cut cable would.
  void Abort() {
    // Setting closed_ keeps the Close that serve calls later from sending close_notify.
    closed_ = true;
    sock::ShutdownBoth(fd_);
  }

  // When no protocol was selected, the length is zero and the result is an empty string.
  std::string NegotiatedAlpn() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  std::string ClientCertSubject() const override {
    // The get1 call returns a reference the caller owns, hence X509_free; without a client
    // certificate the subject is an empty string.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    std::string s = CertificateSubject(peer);
    X509_free(peer);
    return s;
  }

  std::string& buffered() { return buffered_; }
  bool Ended() const override { return ended_; }

 private:
  // Returns true once at least one byte was added. On a time-out it returns false and leaves
  // ended_ unset; the end of the stream, a failure or the stop signal also set ended_.
  bool fill(Clock::time_point deadline) {
    for (;;) {
      int got = readAvailable(buffered_);
      if (got > 0) return true;
      if (got < 0) {
        ended_ = true;
        return false;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The wait is capped at 2^30 ms so that converting a far deadline to int cannot overflow.
      int ready = wait(sock::Event::kRead, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready < 0) ended_ = true;
      if (ready != 1) return false;
    }
  }

  const sock::Socket fd_;
  const sock::Socket stopFd_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  bool ended_ = false;
  std::string buffered_;
};

// For "/a/b?x=1&y" the path is "/a/b" and the query "x=1&y"; without a '?', substr(0, npos) keeps
// the whole target and the query is empty.
void splitTarget(const std::string& target, TestRequest& r) {
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
}

// HTTP/2 on one connection with nghttp2's server session.
class Http2Session {
 public:
  // The callbacks receive this as user data, so the object must stay at this address for as long
  // as the session exists.
  Http2Session(Conn& conn, const TestServerOptions& options,
               std::function<TestResponse(TestRequest)> dispatch)
      : conn_(conn), options_(options), dispatch_(std::move(dispatch)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &Http2Session::onSend);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Session::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Session::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Session::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Session::onClose);
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
  }
  ~Http2Session() { nghttp2_session_del(session_); }

  // Each pass answers completed requests, submits answers that are due, lets nghttp2 serialize
  // frames into out_ through onSend and writes them, then waits for input no longer than the next
  // delayed answer. Returns when neither side has more to do, when the connection fails or when
  // the stop fires.
  void Run() {
    // The server's initial SETTINGS frame is sent on the first pass through the loop.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    std::string in;
    for (;;) {
      answerReady();
      submitDue();
      if (nghttp2_session_send(session_) != 0) return;
      if (!out_.empty()) {
        if (!conn_.Write(out_)) return;
        out_.clear();
      }
      // readBody sets this when a truncated body reaches its limit; the bytes up to that point
      // have been written, and the connection is cut without GOAWAY or close_notify.
      if (closeAfterFlush_) {
        conn_.Abort();
        return;
      }
      // Nothing left to read, write or delay means the session has ended on both sides.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0 &&
          pending_.empty()) {
        return;
      }
      int rc = conn_.wait(sock::Event::kRead, nextTimeoutMs());
      if (rc < 0) return;
      // A time-out means a delayed answer may be due; the top of the loop submits it.
      if (rc == 0) continue;
      in.clear();
      if (conn_.readAvailable(in) < 0) return;
      auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()),
                                           in.size());
      if (used < 0) return;
    }
  }

 private:
  struct Stream {
    TestRequest request;
  };
  // A limit below body.size() marks a body that is cut after limit bytes.
  struct Outgoing {
    std::string body;
    std::size_t offset = 0;
    std::size_t limit = 0;
  };
  struct Pending {
    int32_t id;
    TestResponse response;
    Clock::time_point due;
  };

  static Http2Session* self(void* p) { return static_cast<Http2Session*>(p); }

  // Frames are only collected here; Run writes them in one go after nghttp2_session_send.
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    self(user)->out_.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  // Entries are created only for request HEADERS, so later callbacks ignore frames for ids that
  // were never recorded.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& s = self(user)->streams_[frame->hd.stream_id];
      s.request.protocol = "HTTP/2";
      // Every stream of a connection gets the same subject, since it comes from the TLS session.
      s.request.clientCertSubject = self(user)->conn_.ClientCertSubject();
    }
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = it->second.request;
    // Pseudo-headers fill in the method and the target, other pseudo-headers such as :authority
    // are dropped, and regular names are stored lowercased.
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      splitTarget(v, r);
    } else if (!n.empty() && n[0] != ':') {
      r.headers.emplace_back(lower(n), v);
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto it = self(user)->streams_.find(id);
    if (it != self(user)->streams_.end()) {
      it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  // A request is complete when END_STREAM arrives: on the HEADERS frame for a request without a
  // body, on the last DATA frame otherwise. Completed ids are answered in arrival order on the
  // next pass of Run.
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        self(user)->streams_.count(frame->hd.stream_id)) {
      self(user)->ready_.push_back(frame->hd.stream_id);
    }
    return 0;
  }
  // Forgets every trace of the stream, including an answer still waiting for its delay, so a reset
  // stream is never answered.
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* s = self(user);
    s->streams_.erase(id);
    s->outgoing_.erase(id);
    std::erase_if(s->pending_, [id](const Pending& p) { return p.id == id; });
    return 0;
  }
  // Copies up to length bytes of the stored body. With closeMidAnswer and a 10-byte body the limit
  // is 5: the first call copies 5 bytes, reaches a limit below the size, sets closeAfterFlush_ and
  // returns 5 without EOF; a later call with n == 0 defers, so the stream is never finished.
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = self(user);
    auto it = s->outgoing_.find(id);
    if (it == s->outgoing_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    Outgoing& o = it->second;
    std::size_t n = std::min(length, o.limit - o.offset);
    std::memcpy(buf, o.body.data() + o.offset, n);
    o.offset += n;
    if (o.offset == o.limit) {
      if (o.limit < o.body.size()) {
        s->closeAfterFlush_ = true;
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
      } else {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    return static_cast<ssize_t>(n);
  }

  void answerReady() {
    for (int32_t id : ready_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      TestResponse response = dispatch_(it->second.request);
      if (response.transportFault != TransportFault::kNone) {
        // The next handshake is already armed to fail (dispatch did it). A refused stream is
        // retried on a new connection, which is what meets that handshake. No GOAWAY and
        // close on top: curl then reports the stream as cut off ("partial file") without a
        // retry, and the armed fault would strike the next request instead.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      // The delay is counted from dispatch, not from the request's arrival.
      pending_.push_back({id, response, Clock::now() + response.delay});
    }
    ready_.clear();
  }

  // Erasing while iterating relies on the iterator erase returns; answers not yet due stay in
  // their original order.
  void submitDue() {
    auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      submit(it->id, it->response);
      it = pending_.erase(it);
    }
  }

  void submit(int32_t id, const TestResponse& response) {
    // The name/value entries point into fields, which stays alive until the submit call at the end
    // returns.
    std::vector<std::string> storage;
    storage.push_back(std::to_string(response.status));
    bool hasLength = false;
    // A content-length the handler sets takes precedence; the automatic one is added only without
    // it. All names are lowercased because HTTP/2 forbids uppercase field names.
    for (const auto& [n, v] : response.headers) hasLength |= lower(n) == "content-length";
    if (!hasLength) storage.push_back(std::to_string(response.body.size()));
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", storage[0]);
    for (const auto& [n, v] : response.headers) fields.emplace_back(lower(n), v);
    if (!hasLength) fields.emplace_back("content-length", storage[1]);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    Outgoing o;
    o.body = response.body;
    o.limit = options_.closeMidAnswer ? o.body.size() / 2 : o.body.size();
    if (options_.closeMidAnswer && o.body.size() < 2) {
      o.body += "??";
      o.limit = 1;
    }
    outgoing_[id] = std::move(o);
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Session::readBody;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  }

  // If the next answer is due in 37.4 ms, the cast gives 37 and the +1 gives 38, so the wait ends
  // after the due time rather than just before it. An overdue answer gives 0, and no pending
  // answers give -1, a wait without limit.
  int nextTimeoutMs() const {
    if (pending_.empty()) return -1;
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; })
                    ->due;
    auto ms = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1 << 30));
  }

  Conn& conn_;
  // A reference to the server's options, which outlive the session.
  const TestServerOptions& options_;
  std::function<TestResponse(TestRequest)> dispatch_;
  nghttp2_session* session_ = nullptr;
  std::string out_;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, Outgoing> outgoing_;
  std::vector<int32_t> ready_;
  std::vector<Pending> pending_;
  bool closeAfterFlush_ = false;
};

// Just enough HTTP/1.1: Content-Length bodies, keep-alive, one request at a time.
void serveHttp1(Conn& conn, const TestServerOptions& options,
                const std::function<TestResponse(TestRequest)>& dispatch) {
  // With a day-long limit, in practice reads end only through data, the client's close or the stop
  // signal.
  constexpr milliseconds kForever{std::chrono::hours(24)};
  for (;;) {
    auto head = conn.ReadUntil("\r\n\r\n", kForever);
    if (!head) return;
    TestRequest r;
    r.protocol = "HTTP/1.1";
    r.clientCertSubject = conn.ClientCertSubject();
    std::size_t lineEnd = head->find("\r\n");
    std::string line = head->substr(0, lineEnd);
    auto sp1 = line.find(' ');
    // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives method
    // "GET" and target "/a?b=1". A line with only one space has sp2 == sp1 and ends the
    // connection.
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    r.method = line.substr(0, sp1);
    splitTarget(line.substr(sp1 + 1, sp2 - sp1 - 1), r);
    std::size_t pos = lineEnd + 2;
    std::size_t length = 0;
    bool closeAfter = false;
    // Reads header lines up to the blank line; a line without a colon is skipped, and values lose
    // only their leading blanks.
    while (pos < head->size()) {
      std::size_t end = head->find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string field = head->substr(pos, end - pos);
      pos = end + 2;
      auto colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(field.substr(0, colon));
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // strtoul yields 0 for a non-numeric value, so such a request is treated as having no body.
      if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "connection" && lower(value) == "close") closeAfter = true;
      r.headers.emplace_back(name, value);
    }
    // Only Content-Length framing is read for request bodies.
    if (length > 0) {
      auto body = conn.ReadExact(length, kForever);
      if (!body) return;
      r.body = *body;
    }
    TestResponse response = dispatch(std::move(r));
    if (response.transportFault != TransportFault::kNone) {
      // HTTP/2 arms the fault for the next handshake; HTTP/1.1 instead cuts this connection at
      // once without an answer.
      conn.Abort();
      return;
    }
    // A negative result, from the stop signal or a failure, drops the answer unsent.
    if (response.delay.count() > 0 && conn.wait(sock::Event::kNone, static_cast<int>(response.delay.count())) < 0) {
      return;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
    bool hasLength = false;
    for (const auto& [n, v] : response.headers) {
      hasLength |= lower(n) == "content-length";
      out += fmt::format("{}: {}\r\n", n, v);
    }
    // A 101 Switching Protocols answer carries no body, so no length is added to it.
    if (!hasLength && response.status != 101) {
      out += fmt::format("Content-Length: {}\r\n", response.body.size());
    }
    out += "\r\n";
    // With closeMidAnswer a 10-byte body is sent as 5 bytes under a header that still announces
    // 10, and the connection is then aborted.
    std::size_t bodyLen = options.closeMidAnswer ? response.body.size() / 2 : response.body.size();
    out += response.body.substr(0, bodyLen);
    if (!conn.Write(out)) return;
    if (options.closeMidAnswer) {
      conn.Abort();
      return;
    }
    // A client's "Connection: close" ends the loop after the answer; otherwise the connection
    // stays open for the next request.
    if (closeAfter) return;
  }
}

}  // namespace

// Returns "" when there is no certificate. The RFC 2253 flag puts the most specific component
// first, so a subject reads like "CN=test client,O=" followed by the organization.
std::string CertificateSubject(X509* cert) {
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local ones
// are released at the end.
void UseCertificate(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    serverFail("loading the certificate");
  }
  // The library fills a certificate's cache of its extensions on first use; concurrent
  // handshakes of one context would race on that fill, so it is filled before any starts.
  X509_check_purpose(cert, -1, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
}

void TrustClientCa(SSL_CTX* ctx, const std::string& caPem) {
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca == nullptr) serverFail("loading the test CA");
  // Filled before it is shared, as above: every client verification reads it.
  X509_check_purpose(ca, -1, 0);
  // The store keeps its own reference, so freeing ca afterwards leaves the trusted certificate in
  // place.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
}

// Destroying Impl frees the context and closes the listening socket.
struct TestServer::Impl {
  SSL_CTX* ctx = nullptr;
  sock::Socket listenFd = sock::kInvalid;
  sock::StopSignal stop;
  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    sock::Close(listenFd);
  }
};

// The wanted name is lowercased, and both parsers store names lowercased. The first match wins,
// and a missing header gives "".
std::string TestRequest::Header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == want) return v;
  }
  return "";
}

// The server certificate is chosen in this order: an explicit serverCertPem, then wrongCa, then
// wrongName, then the normal server certificate. The listener and the acceptor start only after
// the context is fully configured, because every handshake shares it.
TestServer::TestServer(const TestPki& pki, TestServerOptions options)
    : options_(options), impl_(std::make_unique<Impl>()) {
  sock::Init();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) serverFail("SSL_CTX_new");
  impl_->ctx = ctx;
  if (!options_.serverCertPem.empty()) {
    UseCertificate(ctx, options_.serverCertPem, options_.serverKeyPem);
  } else if (options_.wrongCa) {
    UseCertificate(ctx, pki.otherServerCertPem, pki.otherServerKeyPem);
  } else if (options_.wrongName) {
    UseCertificate(ctx, pki.wrongNameCertPem, pki.wrongNameKeyPem);
  } else {
    UseCertificate(ctx, pki.serverCertPem, pki.serverKeyPem);
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A maximum of 0 means the highest version the library supports.
  SSL_CTX_set_max_proto_version(ctx, options_.tls12Only ? TLS1_2_VERSION : 0);
  SSL_CTX_set1_groups_list(ctx, options_.noX25519 ? "P-256" : "X25519:P-256");
  // Without tickets or a session cache every connection runs a full handshake, so armed faults and
  // client-certificate checks apply to each one.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_client_hello_cb(ctx, failArmedHandshake, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn,
                             reinterpret_cast<void*>(static_cast<std::intptr_t>(options_.mode)));
  // rejectClientCert still asks for a certificate and checks it, but the verify callback then
  // fails it.
  if (options_.requireClientCert || options_.rejectClientCert) {
    TrustClientCa(ctx, pki.caCertPem);
    // FAIL_IF_NO_PEER_CERT turns a missing client certificate into a handshake failure.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       options_.rejectClientCert ? rejectEveryCertificate : nullptr);
  }

  // ListenTcp4 reports the bound port through port_, which Address and BaseUrl use.
  impl_->listenFd = sock::ListenTcp4(options_.bindAddress, &port_);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

TestServer::~TestServer() { Stop(); }

void TestServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::HandleDefault(Handler handler) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(handler);
}

void TestServer::HandleRaw(RawHandler handler) {
  std::lock_guard lk(mu_);
  rawHandler_ = std::move(handler);
}

std::string TestServer::Address() const { return fmt::format("{}:{}", options_.bindAddress, port_); }
// Uses "localhost" whatever bindAddress is, matching the DNS name in the default server
// certificates.
std::string TestServer::BaseUrl() const { return fmt::format("https://localhost:{}", port_); }

// Returns a copy, so the caller can read it while connection threads keep appending.
std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool TestServer::WaitForRequests(std::size_t n, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool TestServer::WaitForConnections(std::size_t n, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // accepted_ counts accepted sockets before any handshake, so it includes connections whose
  // handshake later fails.
  return cv_.wait_for(lk, timeout, [&] { return accepted_.load() >= n; });
}

// stopped_, checked under mu_, makes Stop run only once, including when the destructor calls it.
// The order matters: fire the stop, join the acceptor so that no new connection threads appear,
// then take the connection threads and join them outside the lock, since they take mu_ in
// dispatch.
void TestServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  impl_->stop.Fire();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(connections_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void TestServer::acceptLoop() {
  for (;;) {
    // Returns on stop or a failure of the listening socket; a failed accept just waits again.
    if (sock::Wait(impl_->listenFd, sock::Event::kRead, impl_->stop.Handle(), -1) != 1) return;
    sock::Socket fd = sock::Accept(impl_->listenFd);
    if (fd == sock::kInvalid) continue;
    std::lock_guard lk(mu_);
    // A socket accepted while Stop runs is closed here, since Stop may already have taken
    // connections_.
    if (stopped_) {
      sock::Close(fd);
      return;
    }
    ++accepted_;
    cv_.notify_all();
    // Faults queued by dispatch go to connections in order of acceptance, one per connection.
    TransportFault fault = TransportFault::kNone;
    if (!handshakeFaults_.empty()) {
      fault = handshakeFaults_.front();
      handshakeFaults_.pop_front();
    }
    // Each connection runs on its own thread, which stays in connections_ until Stop joins it.
    connections_.emplace_back([this, fd, fault] { serve(fd, fault); });
  }
}

// Every request is recorded before routing, so unmatched requests count too. An exact
// method-and-path match comes first, then the default handler, then a 404.
TestResponse TestServer::dispatch(TestRequest request) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(request);
    cv_.notify_all();
    auto it = routes_.find({request.method, request.path});
    // The handler is copied so that it runs outside mu_; a handler that called Requests or Handle
    // would otherwise deadlock on the non-recursive mutex.
    if (it != routes_.end()) handler = it->second;
    else handler = fallback_;
  }
  if (!handler) return TestResponse{404, {{"content-type", "text/plain"}}, "404 page not found\n"};
  TestResponse response = handler(request);
  // Only HTTP/2 queues the fault for the next handshake; serveHttp1 acts on it directly.
  if (response.transportFault != TransportFault::kNone && options_.mode == ServerMode::kHttp2) {
    std::lock_guard lk(mu_);
    handshakeFaults_.push_back(response.transportFault);
  }
  return response;
}

void TestServer::serve(std::intptr_t fd, TransportFault handshakeFault) {
  Conn conn(fd, impl_->stop.Handle());
  // kNoTls never starts a handshake, so a TLS client waits for a server hello until it gives up.
  if (options_.mode == ServerMode::kNoTls) {
    // Swallow whatever arrives and never answer, until the client or the server gives up.
    char junk[4096];
    while (conn.wait(sock::Event::kRead, -1) == 1) {
      if (sock::Recv(fd, junk, sizeof junk) <= 0) return;
    }
    return;
  }
  if (!conn.Handshake(impl_->ctx, handshakeFault, options_.resetAfterFailedHandshake)) return;
  // Returning runs the Conn destructor, whose close sends the reset right after a successful
  // handshake.
  if (options_.resetAfterHandshake) {
    conn.resetClose();
    return;
  }
  // The connection is read and discarded but never answered, until either side ends it.
  if (options_.stallAfterHandshake) {
    char junk[4096];
    while (conn.wait(sock::Event::kRead, -1) == 1) {
      if (sock::Recv(fd, junk, sizeof junk) <= 0) return;
    }
    return;
  }
  auto dispatcher = [this](TestRequest r) { return dispatch(std::move(r)); };
  switch (options_.mode) {
    case ServerMode::kHttp2: {
      Http2Session session(conn, options_, dispatcher);
      session.Run();
      break;
    }
    case ServerMode::kHttp1:
      serveHttp1(conn, options_, dispatcher);
      break;
    case ServerMode::kRawTls: {
      RawHandler handler;
      {
        std::lock_guard lk(mu_);
        handler = rawHandler_;
      }
      if (handler) handler(conn);
      break;
    }
    case ServerMode::kNoTls:
      break;
  }
  // Sends close_notify unless Abort has already run.
  conn.Close();
}

}  // namespace qn::testing

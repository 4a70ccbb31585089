/*
 * Carries one client WebSocket from connect to close as a state machine: Connecting while libcurl
 * sets up the connection, Upgrading while the HTTP/1.1 upgrade is exchanged, Open while frames
 * flow, then Ended. Socket events enter through OnReady, which picks the step by phase; timers and
 * cancellation arrive as jobs submitted to the driver. Incoming bytes pass from OnRecv through
 * wslay to Took and FrameEnded and on to the handler, while outgoing frames wait in one queue that
 * Flush empties as the socket allows. No state is locked, so the methods must all run on the
 * driver's thread. Ended and Stop free the curl and wslay handles, so a caller has to return right
 * after them.
 */
#include "nimbrel/ctxhttp/internal/websocket_run.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/internal/easy_options.h"
#include "nimbrel/ctxhttp/internal/origin.h"
#include "nimbrel/ctxhttp/internal/request.h"
#include "nimbrel/ctxhttp/internal/status.h"
#include "nimbrel/json/utf8.h"

namespace nimbrel::ctxhttp::internal {

namespace {

// Fixed by the WebSocket protocol: the server appends the same text to the key, so any change here
// makes each upgrade fail at the Sec-WebSocket-Accept check.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bound on the upgrade's answer head.
constexpr std::size_t kMaxHead = std::size_t{64} << 10;
// Bytes read in one turn before others get theirs: a server that floods cannot hold the
// driver's thread.
constexpr std::size_t kReadPerTurn = std::size_t{256} << 10;
// Bytes asked of the socket at once: wslay asks for a few KiB at a time, and each of those
// would be a call into the kernel.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// What the buffer of a message keeps between messages; a larger one is let go of.
constexpr std::size_t kMessageKept = std::size_t{64} << 10;
// Messages waiting to go out (pongs, mostly) before a peer that sends pings faster than it
// reads our answers is given up on.
constexpr std::size_t kMaxQueued = 1024;
// How long a close we began waits for the server's answer.
constexpr std::chrono::milliseconds kCloseWait{2000};

std::string Base64(const unsigned char* data, std::size_t n) {
  // Base64 turns each started group of 3 bytes into 4 characters: 20 bytes give 4 * (22 / 3) = 28,
  // and 16 bytes give 24. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
  // own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated `list` holds `token`, letter case aside.
bool HasToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second the trimmed
  // "Upgrade". An empty list holds no token.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (asciiEqualFold(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The http(s) address libcurl connects to for a ws(s) one; http(s) addresses stay.
std::string CurlUrl(const std::string& url) {
  if (asciiEqualFold(std::string_view(url).substr(0, 5), "ws://")) return "http" + url.substr(2);
  if (asciiEqualFold(std::string_view(url).substr(0, 6), "wss://")) return "https" + url.substr(3);
  return url;
}

// Reads one part of a parsed address; a part that is absent or cannot be read comes back as an
// empty string. libcurl allocates the value, so it is copied and then freed with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// The code is a WebSocket close code. Broke puts it into the close frame it sends, so errors meant
// for Broke need a code that may go on the wire, while 1005 and 1006 are only reported locally
// through Ended.
Error Broken(std::string text, long code) {
  return {ErrorKind::Transport, "websocket: " + std::move(text), code};
}

}  // namespace

std::string WebSocketRun::AcceptFor(std::string_view key) {
  // The key goes in as its Base64 text, not as the 16 bytes behind it. The 20-byte digest gives a
  // 28-character answer.
  std::string joined(key);
  joined += kGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return Base64(digest.data(), digest.size());
}

// Only stores its arguments; nothing connects before Start. Start and the timers use
// weak_from_this, so the run must be owned by a shared_ptr by then.
WebSocketRun::WebSocketRun(DriverCore& core, Request request, std::shared_ptr<const void> owner,
                           const TransportOptions& transport,
                           std::shared_ptr<WebSocketHandler> handler, WebSocketOptions options)
    : core_(core),
      coreAlive_(core.weak_from_this()),
      request_(std::move(request)),
      owner_(std::move(owner)),
      transport_(transport),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

WebSocketRun::~WebSocketRun() {
  // An easy handle has to leave its multi handle before either is cleaned up. After Ended or Stop
  // both are already null and nothing is left to do.
  if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
}

Error WebSocketRun::Named(const Error& err) const { return ForRequest(request_, err); }

// Every failure here is reported through Ended, so the handler's OnEnd can run before Start
// returns.
void WebSocketRun::Start() {
  const Context& ctx = request_.ctx;
  if (ctx.Done()) return Ended(Named(ctx.Err()));
  if (Error err = Connect()) return Ended(Named(err));
  // The callback may outlive both the driver and this run, so it holds weak pointers to each. It
  // touches no state itself but submits a job, so that Expire runs where the other methods do.
  watch_ = ctx.OnCancel([core = coreAlive_, self = weak_from_this()] {
    std::shared_ptr<DriverCore> c = core.lock();
    if (!c) return;
    c->Submit(std::make_shared<Job>(Request{}, [self](const Result<Response>& /*unused*/) {
      if (std::shared_ptr<WebSocketRun> s = self.lock()) s->Expire();
    }));
  });
  if (std::optional<Clock::time_point> due = ctx.Deadline()) At(*due, &WebSocketRun::Expire);
  int active = 0;
  // With the socket interface libcurl does nothing until it is told of a first timeout. This call
  // starts the transfer, and libcurl then names its sockets and timer through the callbacks set in
  // Connect.
  curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &active);
  Drive(CURL_SOCKET_TIMEOUT, 0);
}

void WebSocketRun::Expire() {
  // Serves both the deadline and cancellation, and asks the context again, so a job that runs
  // while the context is not done has no effect.
  if (phase_ != Phase::Ended && request_.ctx.Done()) Ended(Named(request_.ctx.Err()));
}

// Prepares everything but sends nothing: the upgrade request is built into out_ and the easy
// handle is added to the multi handle. An empty Error means the connection can be started.
Error WebSocketRun::Connect() {
  if (std::string why = Refusal(request_); !why.empty()) {
    return {ErrorKind::InvalidArgument, why};
  }
  const std::string url = CurlUrl(request_.url);
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {ErrorKind::InvalidArgument, "not a WebSocket address"};
  }
  const std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return {ErrorKind::InvalidArgument, "not a WebSocket address"};
  }
  // The upgrade request, sent once libcurl has connected.
  std::array<unsigned char, 16> nonce{};
  // A fresh key per connection ties the answer to this request: ReadHead accepts only the
  // Sec-WebSocket-Accept computed from key_.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return {ErrorKind::Unknown, "no random bytes for the WebSocket key"};
  }
  key_ = Base64(nonce.data(), nonce.size());
  std::string target = UrlPart(parsed.get(), CURLUPART_PATH);
  if (target.empty()) target = "/";
  if (std::string query = UrlPart(parsed.get(), CURLUPART_QUERY); !query.empty()) {
    target += "?" + query;
  }
  std::string host = UrlPart(parsed.get(), CURLUPART_HOST);
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
    host += ":" + std::string(port);
    curl_free(port);
  }
  out_ = "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
         "\r\nSec-WebSocket-Version: 13\r\n";
  if (!options_.protocol.empty()) out_ += "Sec-WebSocket-Protocol: " + options_.protocol + "\r\n";
  // The transport's User-Agent is a default only; the caller's own is written by the loop below,
  // and sending both would repeat the field.
  if (request_.header.Get("User-Agent") == nullptr) {
    out_ += "User-Agent: " + transport_.userAgent + "\r\n";
  }
  for (const auto& [name, value] : request_.header) {
    // Host is already written above from the address, and a Content-Length would announce a body
    // that the upgrade does not have.
    if (asciiEqualFold(name, "Host") || asciiEqualFold(name, "Content-Length")) continue;
    out_.append(name).append(": ").append(value).append("\r\n");
  }
  out_ += "\r\n";

  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) {
    return {ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY};
  }
  CURL* h = easy_.get();
  // The shared transport options come first, so that the settings below win where both touch the
  // same option.
  CURLcode rc = SetTransportOptions(h, transport_);
  if (rc == CURLE_OK) rc = SetProxyFor(h, transport_, scheme == "https");
  // Keeps the first failure: once rc is not CURLE_OK the later options are skipped, and one check
  // after the last of them is enough. The error buffer is a member because libcurl writes to it
  // during the transfer, after Connect has returned.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, errorText_.data());
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);  // the upgrade is HTTP/1.1's
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);  // through a proxy, a tunnel for plain ws too
  if (rc != CURLE_OK) return {ErrorKind::Transport, curl_easy_strerror(rc), rc};
  // The callbacks must be in place before the handle is added, as adding it can already make
  // libcurl set its timer.
  CURLMcode mc = curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &OnCurlSocket);
  if (mc == CURLM_OK) mc = curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  if (mc == CURLM_OK) mc = curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &OnCurlTimer);
  if (mc == CURLM_OK) mc = curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  if (mc == CURLM_OK) mc = curl_multi_add_handle(multi_.get(), h);
  if (mc != CURLM_OK) return {ErrorKind::Transport, curl_multi_strerror(mc)};
  return {};
}

int WebSocketRun::OnCurlSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* user,
                               void* /*socketp*/) {
  auto* self = static_cast<WebSocketRun*>(user);
  // Once connected, the run watches the socket itself with fd_ and watching_. What libcurl still
  // says about it, such as a removal, must not disturb that watch.
  if (self->phase_ != Phase::Connecting) return 0;
  int events = EventLoop::kNone;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EventLoop::kReadable;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EventLoop::kWritable;
  self->core_.WatchFor(*self, fd, events);
  return 0;
}

int WebSocketRun::OnCurlTimer(CURLM* /*multi*/, long timeoutMs, void* user) {
  auto* self = static_cast<WebSocketRun*>(user);
  // Each call replaces libcurl's previous timer. Submitted jobs are not withdrawn; raising the
  // generation makes the older ones return without effect, and for a negative timeout, which
  // deletes the timer, that is all there is to do.
  const std::uint64_t generation = ++self->curlTimer_;
  if (timeoutMs < 0) return 0;
  auto job = std::make_shared<Job>(
      Request{}, [self = self->weak_from_this(), generation](const Result<Response>& /*unused*/) {
        std::shared_ptr<WebSocketRun> s = self.lock();
        if (!s || s->phase_ != Phase::Connecting || s->curlTimer_ != generation) return;
        s->Drive(CURL_SOCKET_TIMEOUT, 0);
      });
  // Even a timeout of 0 goes through a job, since libcurl does not allow curl_multi_socket_action
  // to be called from inside its own callback.
  job->notBefore = Clock::now() + std::chrono::milliseconds(timeoutMs);
  self->core_.Submit(std::move(job));
  return 0;
}

// A task once set cannot be taken back, so each one must cope with running when its reason has
// passed: Tick looks at the times again and Expire at the context. The weak pointer lets the run
// be destroyed in the meantime.
void WebSocketRun::At(Clock::time_point when, void (WebSocketRun::*task)()) {
  auto job = std::make_shared<Job>(
      Request{}, [self = weak_from_this(), task](const Result<Response>& /*unused*/) {
        std::shared_ptr<WebSocketRun> s = self.lock();
        if (s && s->phase_ != Phase::Ended) ((*s).*task)();
      });
  job->notBefore = when;
  core_.Submit(std::move(job));
}

void WebSocketRun::Drive(curl_socket_t fd, int mask) {
  int active = 0;
  if (fd != CURL_SOCKET_TIMEOUT || mask != 0) {
    curl_multi_socket_action(multi_.get(), fd, mask, &active);
  } else {
    curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &active);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    // Only the first completion while connecting counts. Both outcomes leave the loop at once,
    // because Ended destroys the multi handle that the loop reads from.
    if (msg->msg != CURLMSG_DONE || phase_ != Phase::Connecting) continue;
    if (msg->data.result != CURLE_OK) {
      return Ended(Named(TransferError(msg->data.result, errorText_.data())));
    }
    return Connected();
  }
}

void WebSocketRun::Connected() {
  // The handle stays in the multi handle: libcurl finds the connection there for
  // curl_easy_send and curl_easy_recv.
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    return Ended(Named({ErrorKind::Transport, "no connected socket", CURLE_COULDNT_CONNECT}));
  }
  phase_ = Phase::Upgrading;
  fd_ = fd;
  lastByte_ = Clock::now();
  // A freshly connected socket can usually be written, so the request is tried at once; if the
  // socket does not take it, Upgrade starts watching for writability.
  Upgrade(EventLoop::kWritable);
}

void WebSocketRun::OnReady(int fd, int events) {
  switch (phase_) {
    case Phase::Connecting: {
      int mask = 0;
      if ((events & EventLoop::kReadable) != 0) mask |= CURL_CSELECT_IN;
      if ((events & EventLoop::kWritable) != 0) mask |= CURL_CSELECT_OUT;
      return Drive(fd, mask);
    }
    case Phase::Upgrading:
      return Upgrade(events);
    case Phase::Open:
      // Frames ends with Flush, so an event that is both readable and writable gets its writing
      // done too.
      if ((events & EventLoop::kReadable) != 0) return Frames();
      return Flush();
    case Phase::Ended:
      return;
  }
}

// Called again for each event until the phase changes. What has been sent is erased from out_, so
// a later call goes on where the last stopped and, once out_ is empty, goes straight to reading
// the answer.
void WebSocketRun::Upgrade(int /*events*/) {
  while (!out_.empty()) {
    std::size_t sent = 0;
    const CURLcode rc = curl_easy_send(easy_.get(), out_.data(), out_.size(), &sent);
    if (rc == CURLE_AGAIN) {
      core_.WatchFor(*this, fd_, watching_ = EventLoop::kWritable);
      return;
    }
    if (rc != CURLE_OK) return Ended(Named(TransferError(rc, "")));
    out_.erase(0, sent);
  }
  // watching_ is not touched while connecting, so the first pass registers the socket anew and
  // replaces the events libcurl had asked for. This comes before ReadHead because Flush, reached
  // from there, compares against watching_.
  if (watching_ != EventLoop::kReadable)
    core_.WatchFor(*this, fd_, watching_ = EventLoop::kReadable);
  if (Error err = ReadHead()) return Ended(Named(err));
}

// Returns an empty Error both when the head is still incomplete, with the bytes so far kept in
// in_, and when the connection is open; phase_ tells the two apart.
Error WebSocketRun::ReadHead() {
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    const CURLcode rc = curl_easy_recv(easy_.get(), buf.data(), buf.size(), &n);
    if (rc == CURLE_AGAIN) return {};
    if (rc != CURLE_OK) return TransferError(rc, "");
    if (n == 0) {
      return {ErrorKind::Transport, "connection closed before the end of the upgrade's answer",
              CURLE_GOT_NOTHING};
    }
    // The blank line may be split between two reads, so the search backs up by 3 bytes. If 100
    // bytes end in "\r\n\r" and "\n" arrives, the search starts at 97 and finds the whole mark
    // there.
    const std::size_t from = in_.size() < 3 ? 0 : in_.size() - 3;
    in_.append(buf.data(), n);
    end = in_.find("\r\n\r\n", from);
    if (end == std::string::npos && in_.size() > kMaxHead) {
      return {ErrorKind::Transport, "upgrade answer's head larger than 65536 bytes",
              CURLE_FILESIZE_EXCEEDED};
    }
  }
  lastByte_ = Clock::now();
  Response head;
  // Keeps the line end of the last field but not the blank line, so each line in the loop below
  // ends in "\r\n" and the search for it cannot fail. The view points into in_, which may only be
  // erased once parsing is done.
  std::string_view rest(in_.data(), end + 2);
  const std::size_t lineEnd = rest.find("\r\n");
  const std::optional<StatusLine> status = ParseStatusLine(rest.substr(0, lineEnd));
  if (!status) return {ErrorKind::Transport, "malformed status line", CURLE_WEIRD_SERVER_REPLY};
  head.statusCode = status->code;
  head.status = StatusText(status->code, status->reason);
  rest.remove_prefix(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return {ErrorKind::Transport, "malformed header field", CURLE_WEIRD_SERVER_REPLY};
    }
    head.header.Add(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  in_.erase(0, end + 4);  // what follows is the first frames'
  if (head.statusCode != 101) {
    return {ErrorKind::HttpStatus, "unexpected status: " + head.status, head.statusCode};
  }
  // An absent field reads as empty. That lets the checks below accept a missing
  // Sec-WebSocket-Extensions, and a missing Sec-WebSocket-Protocol when none was asked for.
  auto field = [&](std::string_view name) {
    const std::string* v = head.header.Get(name);
    return v != nullptr ? std::string_view(*v) : std::string_view();
  };
  std::string why;
  if (!asciiEqualFold(field("Upgrade"), "websocket")) {
    why = "upgrade answered without \"Upgrade: websocket\"";
  } else if (!HasToken(field("Connection"), "upgrade")) {
    why = "upgrade answered without \"Connection: Upgrade\"";
  } else if (field("Sec-WebSocket-Accept") != AcceptFor(key_)) {
    why = "upgrade answered with a wrong Sec-WebSocket-Accept";
  } else if (!field("Sec-WebSocket-Extensions").empty()) {
    why = "server chose an extension that was not offered";
  } else if (field("Sec-WebSocket-Protocol") != options_.protocol) {
    why = "server chose subprotocol \"" + std::string(field("Sec-WebSocket-Protocol")) +
          "\" in place of \"" + options_.protocol + "\"";
  }
  if (!why.empty()) return {ErrorKind::Transport, why, CURLE_WEIRD_SERVER_REPLY};

  const wslay_frame_callbacks callbacks{&OnSend, &OnRecv, &OnMask};
  wslay_frame_context* ws = nullptr;
  if (wslay_frame_context_init(&ws, &callbacks, this) != 0) {
    return {ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY};
  }
  // The wslay context must exist before the phase becomes Open, as the handler may call Send from
  // within OnOpen and that writes a frame at once.
  ws_.reset(ws);
  phase_ = Phase::Open;
  if (options_.pingInterval.count() > 0) At(lastByte_ + options_.pingInterval, &WebSocketRun::Tick);
  handler_->OnOpen(*this, head);
  // The handler may have sent or closed in OnOpen, and a failed write there ends the run and frees
  // ws_, which Frames needs.
  if (phase_ != Phase::Open) return {};
  // Bytes already taken from the socket into in_ raise no readable event, so without this call
  // they would wait until the server sent more.
  Frames();  // the frames that came with the head
  return {};
}

// Reads frames until the socket would block, the turn's share is used up, the server's close has
// come or Took says stop. Flush then sends the pongs and the close answer queued on the way.
void WebSocketRun::Frames() {
  readThisTurn_ = 0;
  while (!closeReceived_) {
    wslay_frame_iocb io{};
    // wslay reports WANT_READ whenever OnRecv returns -1, whatever the cause. This flag, cleared
    // before each call, tells a socket that is merely empty from one that failed.
    blocked_ = false;
    const ssize_t n = wslay_frame_recv(ws_.get(), &io);
    if (n == WSLAY_ERR_WANT_READ && blocked_) break;  // until the socket is readable again
    if (n < 0) {
      if (peerClosed_) return Ended(Named(Broken("connection closed without a close frame", 1006)));
      if (n == WSLAY_ERR_PROTO)
        return Broke(Broken("the server's frames break the protocol", 1002));
      return Ended(Named(Broken("cannot read the connection", 1006)));
    }
    // Took stops either because the run has ended, when Flush returns at once, or because the
    // server's close came, when Flush sends the answer and finishes.
    if (!Took(io, static_cast<std::size_t>(n))) break;
  }
  Flush();
}

bool WebSocketRun::Took(const wslay_frame_iocb& io, std::size_t n) {
  // wslay hands out a payload in pieces, repeating the frame's head fields with each. The checks
  // run on the first piece only, before a byte of the frame is stored.
  if (frameLeft_ == 0) {  // a frame starts
    auto broke = [&](const std::string& why) {
      Broke(Broken("the server's frames break the protocol: " + why, 1002));
      return false;
    };
    // Only a client's frames are masked, and the reserved bits belong to extensions, of which none
    // was agreed on.
    if (io.mask != 0) return broke("a masked frame");
    if (io.rsv != 0) return broke("reserved bits set");
    frameOpcode_ = io.opcode;
    frameFin_ = io.fin != 0;
    frameLeft_ = io.payload_length;
    switch (io.opcode) {
      case WSLAY_CONTINUATION_FRAME:
        // joining_ is set by a text frame and cleared by the frame with the fin bit, so a
        // continuation is valid only in between, and a new message only outside.
        if (!joining_) return broke("a continuation without a message");
        break;
      case WSLAY_TEXT_FRAME:
      case WSLAY_BINARY_FRAME:
        if (joining_) return broke("a message inside a message's fragments");
        if (io.opcode == WSLAY_BINARY_FRAME) {
          Broke(Broken("binary message where text was expected", 1003));
          return false;
        }
        joining_ = true;
        message_.clear();
        break;
      case WSLAY_CONNECTION_CLOSE:  // wslay refuses one fragmented or over 125 bytes
      case WSLAY_PING:
      case WSLAY_PONG:
        if (io.opcode == WSLAY_PING && queue_.size() >= kMaxQueued) {
          Broke(Broken("ping flood: " + std::to_string(kMaxQueued) + " answers waiting", 1008));
          return false;
        }
        control_.clear();
        break;
      default:
        return broke("opcode " + std::to_string(io.opcode));
    }
    // Each data frame is checked against the room left before it is stored, so message_ never
    // exceeds the limit and the subtraction cannot wrap. With a limit of 1000 and 900 joined, a
    // fragment of 101 is refused on its announced length alone.
    if (wslay_is_ctrl_frame(io.opcode) == 0 &&
        io.payload_length > options_.maxMessageBytes - message_.size()) {
      Broke(Broken("message larger than " + std::to_string(options_.maxMessageBytes) + " bytes",
                   1009));
      return false;
    }
  }
  if (n != 0) {
    // Control frames may come between the fragments of a message, so their payload needs a buffer
    // of its own.
    const auto* data = reinterpret_cast<const char*>(io.data);
    (wslay_is_ctrl_frame(frameOpcode_) != 0 ? control_ : message_).append(data, n);
  }
  frameLeft_ -= n;
  // A frame without payload has frameLeft_ at 0 from the start and so ends in the same call.
  return frameLeft_ != 0 || FrameEnded();
}

bool WebSocketRun::FrameEnded() {
  switch (frameOpcode_) {
    case WSLAY_PING:
      // The pong carries the ping's payload back. Nothing may follow our close frame, so no pong
      // is queued after it.
      if (!closeQueued_) Queue(WSLAY_PONG, control_);
      return true;
    case WSLAY_PONG:
      return true;
    case WSLAY_CONNECTION_CLOSE:
      // A close payload is either empty or starts with a two-byte code, so a single byte cannot be
      // valid.
      if (control_.size() == 1) {
        Broke(Broken("the server's frames break the protocol: a close code of one byte", 1002));
        return false;
      }
      closeReceived_ = true;
      if (control_.size() >= 2) {
        // The code is big-endian: the bytes 0x03 and 0xE8 give 3 * 256 + 232 = 1000. With an empty
        // payload closeCode_ stays 0.
        closeCode_ =
            static_cast<unsigned char>(control_[0]) << 8 | static_cast<unsigned char>(control_[1]);
        closeReason_ = control_.substr(2);
      }
      if (!closeQueued_) {  // the answer echoes the code
        closeQueued_ = true;
        Queue(WSLAY_CONNECTION_CLOSE, control_.substr(0, 2));
      }
      return false;
    default:
      break;
  }
  if (!frameFin_) return true;
  joining_ = false;
  // Checked on the joined message, since one character's bytes may be spread over two fragments.
  if (!json::isUtf8(message_)) {
    Broke(Broken("invalid UTF-8 in a text message", 1007));
    return false;
  }
  handler_->OnMessage(*this, message_);
  if (message_.capacity() > kMessageKept) std::string().swap(message_);
  // The handler may have ended the run from inside OnMessage; reading on would then use the freed
  // wslay context.
  return phase_ == Phase::Open;
}

void WebSocketRun::Broke(const Error& why) {
  // What waits to go out goes no further than a frame under way, then the close, as far
  // as the socket takes it now: a peer that reads nothing is not waited for.
  while (!queue_.empty() && !queue_.back().started) queue_.pop_back();
  if (!closeSent_ && (queue_.empty() || queue_.back().opcode != WSLAY_CONNECTION_CLOSE)) {
    closeQueued_ = true;
    // The error's code goes out big-endian: 1009 is 0x03F1 and becomes the bytes 0x03 and 0xF1.
    const auto code = static_cast<std::uint16_t>(why.code());
    Queue(WSLAY_CONNECTION_CLOSE, {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
  }
  (void)Write();
  Ended(Named(why));
}

void WebSocketRun::Queue(std::uint8_t opcode, std::string payload) {
  queue_.push_back({opcode, std::move(payload)});
}

bool WebSocketRun::Write() {
  while (!queue_.empty()) {
    Outgoing& f = queue_.front();
    // Every frame goes out whole, with fin set, and masked, as the protocol demands of clients.
    // payload_length stays the full size on each attempt, while the data pointer and length cover
    // only what wslay has not taken yet.
    wslay_frame_iocb io{1,
                        WSLAY_RSV_NONE,
                        f.opcode,
                        f.payload.size(),
                        1,
                        reinterpret_cast<const std::uint8_t*>(f.payload.data()) + f.sent,
                        f.payload.size() - f.sent};
    f.started = true;
    blocked_ = false;
    const ssize_t n = wslay_frame_send(ws_.get(), &io);
    // True for a socket that is merely full: the frame stays at the front and Flush watches for
    // writability. When OnMask fails neither flag is set, so that counts as a broken connection
    // too.
    if (n < 0) return blocked_ && !peerClosed_;
    f.sent += static_cast<std::size_t>(n);
    if (f.sent < f.payload.size()) continue;
    if (f.opcode == WSLAY_CONNECTION_CLOSE) closeSent_ = true;
    queue_.pop_front();
  }
  return true;
}

void WebSocketRun::Flush() {
  if (phase_ != Phase::Open) return;
  // Once the server's close came, it may go without waiting for our answer.
  if (!Write() && !closeReceived_) {
    return Ended(Named(Broken("cannot write the connection", 1006)));
  }
  // The handshake is complete once the server's close has come and ours is gone or can no longer
  // go. If we began it, that is a normal end whatever code the server sent; otherwise the server's
  // code goes into the error.
  if (closeReceived_ && (closeSent_ || peerClosed_)) {
    if (closedFirst_) return Ended({});
    if (closeCode_ == 0) {
      return Ended(Named(Broken("closed by the server without a code", 1005)));
    }
    std::string text = "closed by the server: " + std::to_string(closeCode_);
    if (!closeReason_.empty()) text += " " + closeReason_;
    return Ended(Named(Broken(std::move(text), closeCode_)));
  }
  // After the server's close nothing more is read, so only the unsent answer keeps the socket
  // watched.
  int want = closeReceived_ ? EventLoop::kNone : EventLoop::kReadable;
  if (!queue_.empty()) want |= EventLoop::kWritable;
  if (want == EventLoop::kNone) want = EventLoop::kReadable;  // the end
  if (want != watching_) core_.WatchFor(*this, fd_, watching_ = want);
}

// Serves wslay from three sources in order: the bytes left over from the upgrade, the chunk read
// before, then the socket. Each return of -1 first sets blocked_ or peerClosed_, by which Frames
// tells a pause from an end.
ssize_t WebSocketRun::OnRecv(std::uint8_t* buf, std::size_t len, int /*flags*/, void* user) {
  auto* self = static_cast<WebSocketRun*>(user);
  if (self->inUsed_ < self->in_.size()) {  // what came with the upgrade's answer
    const std::size_t n = std::min(len, self->in_.size() - self->inUsed_);
    std::copy_n(self->in_.data() + self->inUsed_, n, buf);
    self->inUsed_ += n;
    if (self->inUsed_ == self->in_.size()) {
      std::string().swap(self->in_);
      self->inUsed_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (self->readAt_ == self->readEnd_) {
    // Reports a full turn as a socket that would block, so Frames stops and others get theirs. The
    // check comes before the read, so a turn can pass the limit by less than one chunk.
    if (self->readThisTurn_ >= kReadPerTurn) {
      self->blocked_ = true;
      return -1;
    }
    if (!self->read_) self->read_ = std::unique_ptr<char[]>(new char[kReadChunk]);
    std::size_t n = 0;
    const CURLcode rc = curl_easy_recv(self->easy_.get(), self->read_.get(), kReadChunk, &n);
    if (rc == CURLE_AGAIN) {
      self->blocked_ = true;
      return -1;
    }
    if (rc != CURLE_OK || n == 0) {
      self->peerClosed_ = true;
      return -1;
    }
    self->readAt_ = 0;
    self->readEnd_ = n;
    self->readThisTurn_ += n;
    // Any bytes from the server, not just a pong, count as a sign of life for Tick.
    self->lastByte_ = Clock::now();
  }
  const std::size_t n = std::min(len, self->readEnd_ - self->readAt_);
  std::memcpy(buf, self->read_.get() + self->readAt_, n);
  self->readAt_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t WebSocketRun::OnSend(const std::uint8_t* data, std::size_t len, int /*flags*/, void* user) {
  auto* self = static_cast<WebSocketRun*>(user);
  std::size_t n = 0;
  const CURLcode rc = curl_easy_send(self->easy_.get(), data, len, &n);
  if (rc == CURLE_AGAIN) {
    self->blocked_ = true;
    return -1;
  }
  if (rc != CURLE_OK) {
    self->peerClosed_ = true;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

int WebSocketRun::OnMask(std::uint8_t* buf, std::size_t len, void* /*user*/) {
  return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1;
}

void WebSocketRun::Send(std::string_view text) {
  // Text sent before the connection is open or after our close is queued is dropped without an
  // error.
  if (phase_ != Phase::Open || closeQueued_) return;
  Queue(WSLAY_TEXT_FRAME, std::string(text));
  // Tries to write at once, and a failed write ends the run, so OnEnd can be called before Send
  // returns.
  Flush();
}

void WebSocketRun::Close(int code, std::string_view reason) {
  // There is no WebSocket yet to close with a frame, so the attempt is dropped and OnEnd gets an
  // empty error.
  if (phase_ == Phase::Connecting || phase_ == Phase::Upgrading) return Ended({});
  if (phase_ != Phase::Open || closeQueued_) return;
  closedFirst_ = !closeReceived_;
  closeQueued_ = true;
  const auto c = static_cast<std::uint16_t>(code);
  std::string payload{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
  // A control frame holds at most 125 bytes; the code takes 2 of them, which leaves 123 for the
  // reason.
  payload += reason.substr(0, 123);
  Queue(WSLAY_CONNECTION_CLOSE, std::move(payload));
  // A server that never answers the close would otherwise keep the run alive. When the wait runs
  // out the run ends without an error, as after a complete handshake.
  At(Clock::now() + kCloseWait, &WebSocketRun::CloseTimedOut);
  Flush();
}

void WebSocketRun::CloseTimedOut() { Ended({}); }

// With a pingInterval of 30 s, a pongTimeout of 10 s and the last byte at 0, the ping goes out at
// 30 and the next look is at 40. If nothing came since 30, the run ends. If a byte came at 31, the
// ping counts as answered and the next look is at 61.
void WebSocketRun::Tick() {
  if (phase_ != Phase::Open) return;
  const Clock::time_point now = Clock::now();
  if (pingSent_ && lastByte_ < *pingSent_) {
    if (now >= *pingSent_ + options_.pongTimeout) {
      return Ended(Named(
          {ErrorKind::DeadlineExceeded,
           "websocket: no pong within " + std::to_string(options_.pongTimeout.count()) + " ms"}));
    }
    return At(*pingSent_ + options_.pongTimeout, &WebSocketRun::Tick);
  }
  pingSent_.reset();
  if (now - lastByte_ < options_.pingInterval) {
    return At(lastByte_ + options_.pingInterval, &WebSocketRun::Tick);
  }
  // After our close frame no ping may follow, but the timer is still set again.
  if (!closeQueued_) {
    Queue(WSLAY_PING, {});
    pingSent_ = now;
  }
  At(now + options_.pongTimeout, &WebSocketRun::Tick);
  Flush();
}

// Runs once however many paths reach it, so the handler gets a single OnEnd. The phase is set
// first so that libcurl's callbacks during the cleanup, and jobs still waiting, find the run
// ended. The handler is told last, when the driver and the handles are already let go of.
void WebSocketRun::Ended(const Error& err) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  watch_ = CancelWatch();
  std::shared_ptr<WebSocketRun> self = shared_from_this();  // the driver lets go below
  core_.Release(*this);
  ws_.reset();
  if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  easy_.reset();
  multi_.reset();
  handler_->OnEnd(err);
}

// Does what Ended does but without calling core_.Release, so letting go of the run is left to the
// caller. It also adds the request to the error itself, where callers of Ended do so beforehand.
void WebSocketRun::Stop(const Error& why) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  watch_ = CancelWatch();
  ws_.reset();
  if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  easy_.reset();
  multi_.reset();
  handler_->OnEnd(Named(why));
}

}  // namespace nimbrel::ctxhttp::internal

/*
 * Accepts connections on a loopback port and answers HTTP/1.1 requests on them, in plain TCP or
 * TLS. One thread waits on the listening socket and a wake pipe and starts a further thread for
 * each connection, which loops over reading a request, running the handler and writing its answer
 * until either side ends the connection. The connection list is shared between these threads and
 * the stopping one under a mutex. Stopping runs in a fixed order: wake and join the accepting
 * thread, shut down the open sockets, then join their threads without holding the mutex.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace nimbrel::testing {

namespace {

// Finds `word` anywhere in `text`, so one option of a list counts too: "Upgrade, Keep-Alive"
// contains "keep-alive". Writing the bound as a sum keeps the unsigned arithmetic from wrapping
// when `text` is the shorter one.
bool ContainsFold(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("http server: ") + what);
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// A body is forbidden for these, and so is a length that announces one.
bool Bodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// One accepted connection, plain or TLS, read through a buffer.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : send(fd_, data.data(), data.size(), 0);
      if (n <= 0) {
        if (!ssl_ && n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A line without its CRLF (or bare LF); false at the end of the stream.
  bool ReadLine(std::string& line) {
    for (;;) {
      // The search starts at the first unconsumed byte and is repeated after each Fill, which
      // moves the data. With "ab\r\ncd" buffered the line is "ab", `pos_` becomes 4 and "cd" waits
      // for the next call. A last line without a line feed is not delivered.
      std::size_t end = buffer_.find('\n', pos_);
      if (end != std::string::npos) {
        line.assign(buffer_, pos_, end - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = end + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool Read(std::size_t size, std::string& out) {
    // Waits until all of `size` is buffered, so `out` is untouched on failure; on success the
    // bytes are appended, which lets ReadChunked collect a body chunk by chunk.
    while (buffer_.size() - pos_ < size) {
      if (!Fill()) return false;
    }
    out.append(buffer_, pos_, size);
    pos_ += size;
    return true;
  }

 private:
  bool Fill() {
    // Dropping the consumed bytes first keeps them from piling up over a long-lived connection.
    // Positions found before this call are no longer valid.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[16384];
    long n = 0;
    do {
      n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
    } while (!ssl_ && n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Reads a chunked body and its trailer fields.
bool ReadChunked(Stream& stream, std::string& body) {
  std::string line;
  for (;;) {
    if (!stream.ReadLine(line)) return false;
    char* end = nullptr;
    // The size is hexadecimal and parsing stops at the first other character, so "1a;name=x" gives
    // 26 and the extension is ignored. A line that starts with no digit fails.
    unsigned long long size = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str()) return false;
    if (size == 0) break;
    if (!stream.Read(size, body) || !stream.ReadLine(line) || !line.empty()) return false;
  }
  do {
    if (!stream.ReadLine(line)) return false;
  } while (!line.empty());
  return true;
}

// Ok goes on to the handler, Bad is answered with a 400, and Closed ends the connection without an
// answer because the stream stopped or failed.
enum class Parsed { Ok, Closed, Bad };

// Reads one request; `keepAlive` tells whether the client lets the connection stay open.
Parsed ReadRequest(Stream& stream, RecordedRequest& req, bool& keepAlive) {
  std::string line;
  do {
    if (!stream.ReadLine(line)) return Parsed::Closed;
  } while (line.empty());
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return Parsed::Bad;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  std::string version = line.substr(sp2 + 1);
  // Persistence is the default for exactly this version; with another one the connection closes
  // unless a Connection field asks for keep-alive.
  keepAlive = version == "HTTP/1.1";

  while (stream.ReadLine(line)) {
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return Parsed::Bad;
    req.headers.emplace_back(line.substr(0, colon),
                             std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  // ReadLine leaves `line` alone when the stream ends, so a non-empty one here means the fields
  // broke off before the blank line.
  if (!line.empty()) return Parsed::Closed;

  bool chunked = false;
  std::optional<std::size_t> length;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Connection")) {
      if (ContainsFold(value, "close")) keepAlive = false;
      if (ContainsFold(value, "keep-alive")) keepAlive = true;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      chunked = ContainsFold(value, "chunked");
    } else if (EqualFold(name, "Content-Length")) {
      char* end = nullptr;
      length = std::strtoull(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0') return Parsed::Bad;
    }
  }
  bool hasBody = chunked || length.value_or(0) > 0;
  std::optional<std::string> expect = req.Header("Expect");
  // A client that sent this expectation may hold its body back until the interim answer arrives,
  // so it has to go out before the first body read.
  if (hasBody && expect && EqualFold(*expect, "100-continue") &&
      !stream.Send("HTTP/1.1 100 Continue\r\n\r\n")) {
    return Parsed::Closed;
  }
  // Chunked framing takes precedence over a length, as HTTP requires. With neither there is no
  // body.
  if (chunked) return ReadChunked(stream, req.body) ? Parsed::Ok : Parsed::Closed;
  if (length) return stream.Read(*length, req.body) ? Parsed::Ok : Parsed::Closed;
  return Parsed::Ok;
}

// Writes `res`; false when the connection can carry no further answer.
bool WriteResponse(Stream& stream, const ServerResponse& res, bool head, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  bool bodiless = Bodiless(res.status);
  if (bodiless) {
    // nothing announces a body
  } else if (res.chunkedProvider) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    std::size_t length = res.provider ? res.providerLength : res.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // A HEAD answer keeps the framing field of the full answer but sends no content, so providers
  // are not run for it.
  if (head || bodiless) return stream.Send(out) && keepAlive;
  if (!res.provider && !res.chunkedProvider) {
    out += res.body;
    return stream.Send(out) && keepAlive;
  }
  if (!stream.Send(out)) return false;

  std::size_t offset = 0;
  if (res.provider) {
    DataSink sink([&](const char* data, std::size_t size) {
      // Counting what was sent lets the provider write in pieces: for a length of 10 and at most 4
      // bytes a call, it is called with (0, 10), (4, 6) and (8, 2).
      if (!stream.Send(std::string_view(data, size))) return false;
      offset += size;
      return true;
    });
    while (offset < res.providerLength) {
      if (!res.provider(offset, res.providerLength - offset, sink)) return false;
    }
    return keepAlive;
  }
  DataSink sink([&](const char* data, std::size_t size) {
    if (size == 0) return true;  // an empty chunk would end the body
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    std::string chunk = hex;
    chunk.append(data, size);
    chunk += "\r\n";
    if (!stream.Send(chunk)) return false;
    offset += size;
    return true;
  });
  while (!sink.isDone()) {
    if (!res.chunkedProvider(offset, sink)) return false;
  }
  return stream.Send("0\r\n\r\n") && keepAlive;
}

}  // namespace

// Folds only A to Z, whatever the locale, by the distance of 32 between the ASCII cases ('A' is
// 65, 'a' is 97).
bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The port is left at zero in `addr`, so bind picks a free one and getsockname reads it back. The
// caller owns the returned descriptor.
std::pair<int, int> ListenOnLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  Check(fd >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    Check(false, "cannot listen on 127.0.0.1");
  }
  return {fd, ntohs(addr.sin_port)};
}

int AcceptUnlessWoken(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
    // The wake end is looked at first, so a pending connection does not hold up a stop. The byte
    // is left in the pipe, which therefore stays readable.
    if (fds[1].revents != 0) return -1;
    if (fds[0].revents == 0) continue;
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd >= 0) return fd;
  }
}

// --- RecordedRequest ---

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (!EqualFold(n, name)) continue;
    // A repeated field reads like a missing one; HeaderCount tells the two apart.
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& field : headers) count += EqualFold(field.first, name) ? 1 : 0;
  return count;
}

// --- ServerResponse ---

void ServerResponse::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void ServerResponse::set_content(std::string content, std::string contentType) {
  body = std::move(content);
  // Removes an earlier type first because set_header only adds, so repeated calls leave a single
  // Content-Type.
  std::erase_if(headers, [](const auto& field) { return EqualFold(field.first, "Content-Type"); });
  set_header("Content-Type", std::move(contentType));
}

void ServerResponse::set_redirect(std::string url, int redirectStatus) {
  status = redirectStatus;
  set_header("Location", std::move(url));
}

void ServerResponse::set_content_provider(std::size_t length, std::string contentType,
                                          ContentProvider p) {
  set_content("", std::move(contentType));
  provider = std::move(p);
  providerLength = length;
}

void ServerResponse::set_chunked_content_provider(std::string contentType,
                                                  ChunkedContentProvider p) {
  set_content("", std::move(contentType));
  chunkedProvider = std::move(p);
}

// --- HttpServer ---

HttpServer::HttpServer(Handler handler, X509* cert, EVP_PKEY* key) : handler_(std::move(handler)) {
  // A client that hangs up in the middle of an answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (cert != nullptr && key != nullptr) {
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    Check(tls_ != nullptr, "SSL_CTX_new failed");
    Check(SSL_CTX_use_certificate(tls_.get(), cert) == 1 &&
              SSL_CTX_use_PrivateKey(tls_.get(), key) == 1,
          "cannot use the certificate");
  }
  std::tie(listenFd_, port_) = ListenOnLoopback();
  if (pipe(wakeFds_) != 0) {
    close(listenFd_);
    Check(false, "pipe failed");
  }
  acceptThread_ = std::thread([this] { Accept(); });
}

HttpServer::~HttpServer() {
  Stop();
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  char byte = 0;
  (void)!write(wakeFds_[1], &byte, 1);
  // After this join no connection can be added, so the walk over `open_` below is complete.
  acceptThread_.join();
  close(listenFd_);  // refuses whatever still waits in the backlog
  std::list<Connection> open;
  {
    std::lock_guard lock(mutex_);
    for (Connection& c : open_) {
      // Shutting down wakes a thread blocked in a read, while the close stays with that thread.
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
    // Splicing moves the nodes without copying, so each thread's reference to its Connection stays
    // valid. The joins happen outside the lock because Serve takes it before it returns.
    open.splice(open.end(), open_);
  }
  for (Connection& c : open) c.thread.join();
}

void HttpServer::Accept() {
  for (;;) {
    int fd = AcceptUnlessWoken(listenFd_, wakeFds_[0]);
    if (fd < 0) return;
    ++connections_;
    int one = 1;
    // An answer may go out in several small sends; without this option the later ones could wait
    // for the client's acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::list<Connection> finished;
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), open_, it);
      it = next;
    }
    Connection& c = open_.emplace_back();
    c.fd = fd;
    // Holding the lock until the thread object is stored keeps Serve from marking the entry
    // finished before there is a thread to join.
    c.thread = std::thread([this, &c] { Serve(c); });
    // Finished threads have nothing left to do but return.
    for (Connection& done : finished) done.thread.join();
  }
}

void HttpServer::Serve(Connection& connection) {
  const int fd = connection.fd;
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  int remotePort =
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 ? ntohs(peer.sin_port) : 0;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(nullptr, SSL_free);
  bool ready = true;
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    // A failed handshake leaves `ready` false, so the request loop is skipped and the socket is
    // just closed.
    ready = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  Stream stream(fd, ssl.get());
  while (ready) {
    RecordedRequest req;
    bool keepAlive = false;
    Parsed parsed = ReadRequest(stream, req, keepAlive);
    if (parsed == Parsed::Closed) break;
    ServerResponse res;
    if (parsed == Parsed::Bad) {
      res.status = 400;
      (void)WriteResponse(stream, res, false, false);
      break;
    }
    req.remotePort = remotePort;
    handler_(req, res);
    if (!WriteResponse(stream, res, req.method == "HEAD", keepAlive)) break;
  }
  if (ssl && ready) SSL_shutdown(ssl.get());
  // Closing and clearing the descriptor under the lock keeps Stop from shutting down a number the
  // system has already given to another socket. Accept joins finished threads while holding the
  // same lock, so no step after this block may take it.
  std::lock_guard lock(mutex_);
  close(fd);
  connection.fd = -1;
  connection.finished = true;
}

}  // namespace nimbrel::testing

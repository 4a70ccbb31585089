// A small HTTP/1.1 server on 127.0.0.1 for the tests and benchmarks, over plain TCP or TLS.
//
//   nimbrel::testing::HttpServer server([](const RecordedRequest& req, ServerResponse& res) {
//     res.set_content(req.body, "text/plain");
//   });
//   std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
//
// One thread per connection, keep-alive unless the client asks to close; request bodies
// by Content-Length or chunked, with "100 Continue" when the client expects it. Answers
// carry a fixed body, or a body written by a content provider, chunked or of a length
// given beforehand. It is built on POSIX sockets and OpenSSL alone, so that it links with
// whichever C++ standard library the build uses.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent: path and query
  std::string path;    // the path alone
  std::vector<std::pair<std::string, std::string>> headers;  // every field, names as sent
  std::string body;
  int remotePort = 0;  // the client's port: tells the connections apart

  // The value of `name` (letter case ignored) when the request carried it exactly once.
  std::optional<std::string> Header(std::string_view name) const;
  // How many fields named `name` (letter case ignored) the request carried.
  std::size_t HeaderCount(std::string_view name) const;
};

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// A TCP socket listening on an ephemeral port of 127.0.0.1, and that port. Throws
// std::runtime_error when it cannot.
std::pair<int, int> ListenOnLoopback();
// The next connection accepted on `listenFd`; -1 once `wakeFd` is readable.
int AcceptUnlessWoken(int listenFd, int wakeFd);

// What a content provider writes the body through.
class DataSink {
 public:
  explicit DataSink(std::function<bool(const char*, std::size_t)> write)
      : write_(std::move(write)) {}

  // Sends `size` bytes of the body; false once the client is gone.
  bool write(const char* data, std::size_t size) { return write_(data, size); }
  // Ends a chunked body: the provider is not called again.
  void done() { done_ = true; }
  bool isDone() const { return done_; }

 private:
  std::function<bool(const char*, std::size_t)> write_;
  bool done_ = false;
};

// The answer a handler fills in. Without content the body is empty.
struct ServerResponse {
  // Called with the bytes sent so far and those still owed; false abandons the answer and
  // closes the connection.
  using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink&)>;
  // Called with the bytes sent so far until it calls DataSink::done(); false abandons the
  // answer and closes the connection.
  using ChunkedContentProvider = std::function<bool(std::size_t offset, DataSink&)>;

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ContentProvider provider;
  std::size_t providerLength = 0;
  ChunkedContentProvider chunkedProvider;

  // Adds a field; a second one of the same name stays beside the first.
  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string contentType);
  // `status` with a Location field of `url`.
  void set_redirect(std::string url, int redirectStatus = 302);
  // A body of `length` bytes written by `provider`.
  void set_content_provider(std::size_t length, std::string contentType, ContentProvider p);
  // A chunked body written by `provider`.
  void set_chunked_content_provider(std::string contentType, ChunkedContentProvider p);
};

class HttpServer {
 public:
  // Answers one request; runs on the connection's thread.
  using Handler = std::function<void(const RecordedRequest&, ServerResponse&)>;

  // Listens on an ephemeral port of 127.0.0.1 before it returns, speaking TLS with `cert`
  // and `key` when both are given. Throws std::runtime_error when it cannot.
  explicit HttpServer(Handler handler, X509* cert = nullptr, EVP_PKEY* key = nullptr);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // TCP connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  // Stops accepting, shuts down every open connection and joins their threads; handlers
  // still running finish first. Idempotent.
  void Stop();

 private:
  struct Connection {
    int fd = -1;  // -1 once the connection's thread has closed it
    bool finished = false;
    std::thread thread;
  };

  void Accept();
  void Serve(Connection& connection);

  Handler handler_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls_{nullptr, SSL_CTX_free};
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::thread acceptThread_;

  std::mutex mutex_;
  std::list<Connection> open_;  // a list: each thread holds a reference to its element
  bool stopped_ = false;
};

}  // namespace nimbrel::testing

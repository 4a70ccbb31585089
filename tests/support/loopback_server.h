// Test servers on 127.0.0.1, each on an ephemeral port with its own background thread.
//
//   nimbrel::testing::LoopbackServer server({.https = true});
//   server.Reply(200, R"({"data":{}})", "application/json");
//   ScopedEnv trust("SSL_CERT_FILE", server.caFile());   // the server's throwaway CA
//   auto [resp, err] = ctxhttp::Post(ctx, nullptr, server.Url("/graphql"), "application/json", b);
//   EXPECT_EQ(server.requests().at(0).Header("Content-Type"), "application/json");
//
// LoopbackServer is a real HTTP(S) server (HttpServer) that records every request and
// answers through a replaceable handler; RawLoopbackServer writes fixed bytes for answers
// that no well-behaved server gives (odd status lines, bodies cut short). TestCa makes the
// certificates for HTTPS in memory; only the CA certificate is ever written to disk.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_server.h"

namespace nimbrel::testing {

// A certificate with its private key.
struct Credentials {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// A throwaway certificate authority (EC P-256, valid for two days), made in memory.
// Throws std::runtime_error when OpenSSL fails.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "nimbrel test CA");
  ~TestCa();  // removes the CA file
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for `names` (IP addresses or DNS names) signed by this CA; the
  // first name is also the subject's common name. Without `altNames` the names appear in
  // no subjectAltName, so that only the common name holds the first one. With an
  // `organisation` the subject is that organisation alone (O=...), without a common name.
  Credentials Issue(const std::vector<std::string>& names, bool altNames = true,
                    const std::string& organisation = {}) const;
  // The CA certificate in PEM.
  std::string certPem() const;
  // A temporary file holding the CA certificate, for SSL_CERT_FILE.
  const std::string& certFile() const { return certFile_; }

 private:
  Credentials ca_;
  std::string certFile_;
};

class LoopbackServer {
 public:
  struct Options {
    bool https = false;
    // The names in the HTTPS server's certificate.
    std::vector<std::string> certNames = {"127.0.0.1", "localhost"};
    // The CA that signs the certificate; when null the server makes a CA of its own.
    const TestCa* issuer = nullptr;
    // Whether the certificate lists certNames as subjectAltNames (see TestCa::Issue).
    bool altNames = true;
  };

  // Answers the request; runs on one of the server's threads.
  using Handler = HttpServer::Handler;

  // Starts serving before it returns. Throws std::runtime_error when it cannot.
  LoopbackServer();
  explicit LoopbackServer(Options options);
  // Releases stalled requests, stops the server and joins its threads.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:PORT/path" ("https" for HTTPS); another host name may be given,
  // such as localhost, to reach the same server under a second name.
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  // For HTTPS: the file of the CA certificate that signed the server's certificate.
  const std::string& caFile() const;

  // Every method and path reaches `handler` (the default answers 200 with "ok").
  void SetHandler(Handler handler);
  // A handler that answers `status` with `body`.
  void Reply(int status, std::string body, std::string contentType = "text/plain");

  // Requests that arrive from now on wait before their handler runs, until Release() or
  // until the server stops.
  void Stall();
  void Release();

  // The requests received so far, in order of arrival (recorded before the handler runs).
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // TCP connections accepted so far.
  std::size_t connections() const { return server_->connections(); }

 private:
  void Serve(const RecordedRequest& req, ServerResponse& res);

  Options options_;
  std::unique_ptr<TestCa> ownCa_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Every handler ever set, the last one in use: content providers that a handler leaves
  // in the response run after it returns and may still refer to its captures.
  std::vector<std::shared_ptr<const Handler>> handlers_;
  std::vector<RecordedRequest> requests_;
  bool stalled_ = false;
  bool stopping_ = false;
  // Last: stops first, while the state its handler uses still lives.
  std::unique_ptr<HttpServer> server_;
};

// A bare TCP server that answers every connection with the same bytes: it reads one
// request (head and a Content-Length body), records it byte for byte, writes `reply`
// and closes the connection.
class RawLoopbackServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit RawLoopbackServer(std::string reply);
  // Answers the n-th connection with `replies[n]`, and every one after the last with it.
  explicit RawLoopbackServer(std::vector<std::string> replies);
  ~RawLoopbackServer();
  RawLoopbackServer(const RawLoopbackServer&) = delete;
  RawLoopbackServer& operator=(const RawLoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  // The raw bytes of every request received so far.
  std::vector<std::string> requests() const;

 private:
  void Run();

  std::vector<std::string> replies_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A TCP socket on 127.0.0.1 that listens and never accepts: the kernel completes the
// handshake, and nothing ever answers (a peer stuck before TLS).
class SilentListener {
 public:
  // Throws std::runtime_error when it cannot listen.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A certificate for 127.0.0.1 and localhost from `ca` and its key, in temporary PEM files
// that are removed with the object, for servers in other processes; its subject is
// `organisation` alone when one is given (TestCa::Issue).
class CertFiles {
 public:
  explicit CertFiles(const TestCa& ca, const std::string& organisation = {});
  ~CertFiles();
  CertFiles(const CertFiles&) = delete;
  CertFiles& operator=(const CertFiles&) = delete;

  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  std::string certFile_;
  std::string keyFile_;
};

// A server written for node: tests/support/`script` run with `args`. The script prints its
// port on its first line and ends when its standard input closes.
class NodeServer {
 public:
  // Throws std::runtime_error when node cannot be started or reports no port.
  NodeServer(std::string_view script, std::vector<std::string> args);
  ~NodeServer();  // closes the server's standard input, which ends it, and waits for it
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return port_; }
  // Ends the server at once (SIGKILL), its connections dropped mid-answer.
  void Kill();
  // Stops the server's process (SIGSTOP): its sockets stay open and nothing answers on them.
  void Pause();
  // Lets a paused server go on (SIGCONT).
  void Resume();

 private:
  void Stop();

  int pid_ = -1;
  bool paused_ = false;
  int stdinFd_ = -1;
  int port_ = 0;
};

// The HTTP/2 server of tests/support/h2_server.js under node, over TLS on 127.0.0.1 with a
// certificate for 127.0.0.1 and localhost from `ca`. Every request is answered after 20 ms
// with {"data":{"echo":BODY,"session":N,"inFlight":M}}; GET /stats tells how many
// connections (sessions) it accepted, how many requests it held at once at most and how
// many it answered or is answering.
class Http2Server {
 public:
  // Throws std::runtime_error when node cannot be started or reports no port. `modes` are
  // h2_server.js's: "goaway=N" ends each connection after its Nth request, "refuse=K"
  // refuses every Kth request unprocessed, and more (see the script). The certificate's
  // subject is `organisation` alone when one is given (TestCa::Issue).
  explicit Http2Server(const TestCa& ca, std::vector<std::string> modes = {},
                       const std::string& organisation = {});

  std::string Url(std::string_view path = "/") const;

 private:
  CertFiles files_;
  NodeServer node_;  // after files_: stopped before they are removed
};

// Sets (or, with nullopt, unsets) an environment variable for one scope and restores the
// earlier state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace nimbrel::testing

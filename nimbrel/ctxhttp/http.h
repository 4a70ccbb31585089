// HTTP requests and responses, the transport interface, and the HTTP client over it.
// A transport built by NewTransport keeps its connections, TLS sessions and DNS answers for
// every client built on it; the process-wide default is one such transport.
//
// Headers of the caller's own (an API key, a trace id) go on through an HttpClient's
// editor, which sees every request, alone, in a batch or on a driver, and keeps a batch
// concurrent:
//
//   auto http = std::make_shared<const HttpClient>(
//       env::DefaultTransport(), [key](Request& r) { r.header.Set("X-Api-Key", key); });
//
// A transport that decorates another derives from ForwardingTransport, which hands every
// operation (RoundTrip, RoundTripAll, Begin, Stream) on to the inner transport, so that a
// batch stays concurrent and sends on a driver keep working; it overrides Edit to change
// each request on its way, or an operation to do more around it:
//
//   class ApiKey final : public ForwardingTransport {
//    public:
//     ApiKey(std::shared_ptr<Transport> inner, std::string key)
//         : ForwardingTransport(std::move(inner)), key_(std::move(key)) {}
//
//    protected:
//     void Edit(Request& r) const override { r.header.Set("X-Api-Key", key_); }
//
//    private:
//     std::string key_;
//   };
//
// Lifetimes: an exchange keeps what it uses until it returns, so the last reference to a
// transport or an HTTP client may go, on any thread, while exchanges run through it; they
// end as they would have, and the connections close after the last of them. The object a
// call is made on must still exist when the call begins. The default transports are never
// destroyed: threads may still be exchanging through it while the process exits.
// After fork() the child makes connections and TLS sessions of its own at its first
// exchange on each transport. It never uses or closes the parent's: their sockets stay open,
// unused, in the child until it exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/version.h"

namespace nimbrel::ctxhttp {

// Header fields: names compared without regard to letter case, one value per name. Every
// operation takes time independent of the number of fields, so a response with tens of
// thousands of fields costs time linear in their number.
class NIMBREL_EXPORT Header {
 public:
  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;
  ~Header() = default;

  // Sets `name` to `value`, replacing any earlier value.
  void Set(std::string name, std::string value);
  // Adds `value` to `name`, after any earlier value and ", " (how repeated fields combine).
  void Add(std::string_view name, std::string_view value);
  // The value of `name`, or nullptr.
  const std::string* Get(std::string_view name) const;
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  struct FoldedHash {
    std::size_t operator()(const std::string& name) const noexcept;
  };
  struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
  };
  using Index = std::unordered_map<std::string, std::size_t, FoldedHash, FoldedEqual>;

  // The position of `name` in fields_, or fields_.size().
  std::size_t Find(std::string_view name) const;
  // Appends a field of a name not there yet, and indexes it, or makes the index when the
  // fields have become too many to search one by one.
  void Append(std::string name, std::string value);

  std::vector<std::pair<std::string, std::string>> fields_;
  // Positions by name, made once the fields are too many to search one by one; most
  // headers never have one, and make, move and drop nothing for it.
  std::unique_ptr<Index> index_;
};

// The default transport derives "Content-Length" from `body` (a "Content-Length" in the
// header is dropped) and sends "User-Agent: nimbrel/VERSION" unless the header has its own.
// It sends no "Expect" unless the header has one, so a body goes at once instead of waiting
// for a "100 Continue", and no "Content-Type" with a body unless the header has one. A
// field with an empty value is sent empty. Names must be tokens and values must hold no
// control character but the tab.
struct Request {
  std::string method = "GET";
  std::string url{};
  Header header{};
  std::string_view body{};  // owned by the caller until the exchange returns; sent with its length
  Context ctx = Context::Background();
  // True for a request that must not run twice (the GraphQL client sets it on every
  // mutation): the default transport then never sends it again on its own after a reused
  // connection closed, or an HTTP/2 stream was refused, before the answer (libcurl does so
  // otherwise), and fails instead; unless an HTTP/2 GOAWAY showed that the server never
  // processed it (see NewTransport).
  bool sendOnce = false;
};

// Where an exchange's time went and what it carried, as libcurl measured its last hop.
// Each phase ends at its time from the hop's start, so they never decrease in this order
// but for a zero, which stands for a phase that did not happen: a reused connection has no
// lookup, connect or TLS handshake of its own, plain HTTP no TLS handshake.
struct Timings {
  std::chrono::microseconds nameLookup{};  // name resolved
  std::chrono::microseconds connect{};     // TCP connected
  std::chrono::microseconds tls{};         // TLS handshake done; zero without TLS
  std::chrono::microseconds firstByte{};   // the answer's first byte arrived
  std::chrono::microseconds total{};       // the answer's last byte arrived
  std::int64_t bytesSent = 0;              // the request's header and body
  std::int64_t bytesReceived = 0;          // the answer's headers and body, as sent
  std::int64_t bodyBytesSent = 0;          // of them, the request's body
  std::int64_t bodyBytesReceived = 0;      // and the answer's body, as sent (compressed or not)
  std::string_view httpVersion;            // "1.0", "1.1", "2" or "3"; empty if unknown
  bool reused = false;                     // over a connection opened before this exchange
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK": the code, a blank and the reason phrase (the standard
                       // phrase for the code when the server sent none, as over HTTP/2)
  Header header;       // of the final response; repeated fields joined with ", "
  std::string body;    // decoded when the server compressed it
  Error bodyError;     // set when the body was cut off; `body` holds the bytes that arrived
  Timings timings;     // filled by the default transport
};

class Driver;  // nimbrel/ctxhttp/driver.h

// Receives, once, the result of an exchange started on a driver.
using Completion = std::function<void(Result<Response>)>;

class StreamHandler;      // nimbrel/ctxhttp/stream.h
struct StreamOptions;     // nimbrel/ctxhttp/stream.h
class WebSocketHandler;   // nimbrel/ctxhttp/websocket.h
struct WebSocketOptions;  // nimbrel/ctxhttp/websocket.h

// Sends one request and returns its response, or an error when no response arrived.
// Implementations abandon an exchange promptly once the request's context is done and then
// fail with the context's error. A failure after the status and headers arrived (the
// connection dropped, or the context finished, part-way through the body) is no failure:
// the response carries the bytes that came and `bodyError` says why.
class NIMBREL_EXPORT Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& request) = 0;
  // Sends every request and returns their results in the same order once the last has
  // ended; each request's context governs that request alone, and one failing does not
  // disturb the others. This default sends them one after another through RoundTrip: a
  // transport that sends at once, or decorates one that does, overrides it.
  virtual std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests);
  // Starts `request` on `driver` and returns without waiting for the network; `done` gets
  // what RoundTrip would have returned, on the thread that turns the driver. The body the
  // request views must stay valid until then. This default completes with an error.
  virtual void Begin(Driver& driver, Request request, Completion done);
  // Sends `request` with `body` (kept until the stream ends) on `driver` and hands its
  // response to `handler` as it arrives (nimbrel/ctxhttp/stream.h). Redirects are not
  // followed: a 3xx is the response. The request's context ends the stream once done. This
  // default ends the stream with InvalidArgument: the transport streams nothing.
  virtual void Stream(Driver& driver, Request request, std::string body,
                      std::shared_ptr<StreamHandler> handler, StreamOptions options);
  // Opens a WebSocket to `request`'s address (ws, wss, or http and https for the same) on
  // `driver`, its header sent with the upgrade, and hands the connection to `handler`
  // (nimbrel/ctxhttp/websocket.h). The request's context ends it once done. This default
  // ends it with InvalidArgument: the transport opens none.
  virtual void OpenWebSocket(Driver& driver, Request request,
                             std::shared_ptr<WebSocketHandler> handler, WebSocketOptions options);
};

// A transport that hands every operation on to `inner`, each request through Edit first:
// the base of a decorator. One that overrides an operation keeps the others as they are, so
// an override of RoundTrip alone does not see a batch, a send on a driver or a stream: those
// reach `inner` as themselves, a batch still at once. An override hands on through this
// class's own operation (ForwardingTransport::Begin with its own completion, say).
class NIMBREL_EXPORT ForwardingTransport : public Transport {
 public:
  // `inner` is not null.
  explicit ForwardingTransport(std::shared_ptr<Transport> inner);

  Result<Response> RoundTrip(const Request& request) override;
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override;
  void Begin(Driver& driver, Request request, Completion done) override;
  void Stream(Driver& driver, Request request, std::string body,
              std::shared_ptr<StreamHandler> handler, StreamOptions options) override;
  void OpenWebSocket(Driver& driver, Request request, std::shared_ptr<WebSocketHandler> handler,
                     WebSocketOptions options) override;

 protected:
  // Edits a copy of each request before `inner` gets it (the caller's stays as it was);
  // leaves it alone unless overridden. May run on several threads at once.
  virtual void Edit(Request& request) const;

 private:
  std::shared_ptr<Transport> inner_;
};

// What a transport built by NewTransport is configured with. The values are used as they
// stand: nothing is read from the environment (see nimbrel/env/transport_env.h for that).
struct TransportOptions {
  // Trust anchors: a PEM file and an OpenSSL hashed directory; empty keeps libcurl's
  // compiled-in trust store.
  std::string caFile{};
  std::string caDir{};
  // Proxies for http and https addresses ("host:port" or a URL); empty: none.
  std::string httpProxy{};
  std::string httpsProxy{};
  // Hosts reached without a proxy, comma-separated, as libcurl reads no_proxy.
  std::string noProxy{};
  // Bound on connecting and the TLS handshake together; the exchange as a whole has none.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // Bound on a response body (decoded); a body past it fails the exchange. The body's buffer
  // never holds room for more, whatever length the server announces.
  std::size_t maxResponseBytes = std::size_t{512} << 20;
  // Sent as "User-Agent" unless the request carries its own.
  std::string userAgent = "nimbrel/" NIMBREL_VERSION;
  // Connections that RoundTripAll opens to one host at most over HTTP/1.1 (HTTP/2 over TLS
  // multiplexes on one, as many streams at once as the server allows; libcurl assumes 100
  // on a new connection until the server's settings arrive); 0 for no bound.
  long maxConnectionsPerHost = 16;
  // Header fields that carry secrets of the caller's ("X-Api-Key"), dropped, as
  // "Authorization", "Cookie" and "Proxy-Authorization" are, when a redirect leaves the
  // request's origin. Names compared without regard to letter case.
  std::vector<std::string> sensitiveHeaders{};
  // An exchange that moves less than a byte a second, either way, for this long (libcurl
  // averages over its last few seconds) ends with a Transport error ("Operation too slow.
  // Less than 1 bytes/sec transferred the last N seconds", code CURLE_OPERATION_TIMEDOUT),
  // or, once the headers came, with the body cut there; a server that keeps sending,
  // however slowly, is left alone. Zero, the default: no bound, as an exchange has no
  // overall limit.
  std::chrono::seconds idleTimeout{0};
};

// A libcurl transport. TLS always verifies the peer's chain and host name, and refuses a
// certificate without subjectAltName (the subject's common name is never matched).
// Redirects (301, 302, 303, 307, 308; at most 10) are followed, never from https to http.
// A redirect that leaves the request's origin (scheme, host or port) drops "Authorization",
// "Cookie", "Proxy-Authorization" and TransportOptions::sensitiveHeaders, however many hops
// later, and a 307 or 308 that would carry the request's body to another origin is not
// followed: it is the response. Only http and https are spoken. Responses may come
// compressed (gzip, deflate) and are decoded; a body that does not decode as its
// Content-Encoding says, whose gzip checksum or length is wrong, that stops short of the
// end of its coded data or carries bytes after it, fails the exchange. Over HTTP/2, a
// request on a stream that the server's GOAWAY shows it never processed (its id above
// the GOAWAY's last stream) is sent once more on another connection, whatever its method;
// any other failure is returned. That account comes from libcurl's own texts for the
// connection, its streams and the GOAWAYs it receives, each taken only when the whole text
// has the exact form libcurl gives it and only on a connection that negotiated HTTP/2, so
// that nothing a peer writes (a certificate's subject, a header) can make a request count
// as unprocessed. Those forms were checked on libcurl 7.88.1 alone, and the running
// libcurl's version is compared once: with any other no request is known to be
// unprocessed, and none sent once goes out a second time. A stream the server refuses
// (REFUSED_STREAM) libcurl sends again itself, but not a request sent once.
//
// Safe to use from several threads at once: every exchange runs on its caller's thread, a
// connection serves one thread at a time, and each thread keeps reusing the connections
// it opened. A thread's idle connections stay open until the server closes them, the
// thread ends or the transport is destroyed: a pool of many threads holds as many
// connections.
NIMBREL_EXPORT std::shared_ptr<Transport> NewTransport(TransportOptions options);

// The process-wide transport of this layer: NewTransport with TransportOptions as they
// stand (libcurl's trust store, no proxy), which reads no environment: SSL_CERT_FILE,
// SSL_CERT_DIR and the proxy variables mean nothing to it. The default transport, which
// honours them and which the GraphQL and service clients use when given no client, is
// nimbrel::env::DefaultTransport() (nimbrel/env/transport_env.h).
NIMBREL_EXPORT std::shared_ptr<Transport> BareTransport();

// Edits a copy of a request before it is sent: sets or removes header fields, most often.
using RequestEditor = std::function<void(Request&)>;

// An HTTP client: a transport plus policy. Has no overall time limit.
class NIMBREL_EXPORT HttpClient {
 public:
  // A client over `transport`, or over BareTransport() when null, that has `edit`
  // (when given) edit a copy of every request it sends, alone or in a batch; the caller's
  // requests stay as they were. `edit` may run on several threads at once, one call per
  // request.
  explicit HttpClient(std::shared_ptr<Transport> transport = nullptr, RequestEditor edit = nullptr);
  // One exchange through the transport, as Transport::RoundTrip.
  Result<Response> Send(const Request& request) const;
  // Several exchanges at once through the transport, as Transport::RoundTripAll: each
  // request edited, then all of them handed over together.
  std::vector<Result<Response>> SendAll(std::span<const Request> requests) const;
  // One exchange on `driver` through the transport, as Transport::Begin, edited first.
  void Begin(Driver& driver, Request request, Completion done) const;
  // One stream on `driver` through the transport, as Transport::Stream, edited first.
  void Stream(Driver& driver, Request request, std::string body,
              std::shared_ptr<StreamHandler> handler, StreamOptions options) const;
  // One WebSocket on `driver` through the transport, as Transport::OpenWebSocket, edited
  // first.
  void OpenWebSocket(Driver& driver, Request request, std::shared_ptr<WebSocketHandler> handler,
                     WebSocketOptions options) const;

 private:
  friend std::shared_ptr<Transport> ClientTransport(std::shared_ptr<const HttpClient> client);

  std::shared_ptr<Transport> transport_;
  RequestEditor edit_;
};

// `client` (not null) as a transport, so that a decorator can sit on a caller's client:
// every operation goes through the client's editor, then on to its transport as itself.
NIMBREL_EXPORT std::shared_ptr<Transport> ClientTransport(std::shared_ptr<const HttpClient> client);

// The HTTP client over BareTransport(): what Post, Do, DoAll and Start use when given no
// client. nimbrel::env::DefaultClient() is the one over the default transport.
NIMBREL_EXPORT const HttpClient& BareClient();

}  // namespace nimbrel::ctxhttp

// HTTP requests and responses, the transport interface, and the HTTP client over it.
// The default transport is process-wide and shares one connection pool, TLS session
// cache and DNS cache among every client built on it. A transport that decorates another:
//
//   Result<Response> RoundTrip(const Request& r) override {
//     Request copy = r;  copy.header.Set("Authorization", auth_);  return inner_->RoundTrip(copy);
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::ctxhttp {

// Header fields: names compared without regard to letter case, one value per name.
class NIMBREL_EXPORT Header {
 public:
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
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The default transport derives "Content-Length" from `body` and sends an empty "Expect"
// unless the header says otherwise; names and values must not hold CR, LF or NUL.
struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string_view body;  // owned by the caller until the exchange returns; sent with its length
  Context ctx = Context::Background();
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK": the code, a blank and the reason phrase (the standard
                       // phrase for the code when the server sent none, as over HTTP/2)
  Header header;       // of the last response; repeated fields joined with ", "
  std::string body;
  Error bodyError;  // set when the body was cut off; `body` holds the bytes that arrived
};

// Sends one request and returns its response, or an error when no response arrived.
// Implementations abandon an exchange promptly once the request's context is done and then
// fail with the context's error. A failure after the status and headers arrived (the
// connection dropped, or the context finished, part-way through the body) is no failure:
// the response carries the bytes that came and `bodyError` says why.
class NIMBREL_EXPORT Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& request) = 0;
};

// The process-wide default transport (libcurl). TLS always verifies the peer and its host
// name against the system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR when set. Proxies
// come from http_proxy / https_proxy / no_proxy; redirects are followed (at most 10, and an
// "Authorization" header never goes to another host). Only http and https are spoken.
// Safe to use from several threads at once.
NIMBREL_EXPORT std::shared_ptr<Transport> DefaultTransport();

// An HTTP client: a transport plus policy. Has no overall time limit.
class NIMBREL_EXPORT HttpClient {
 public:
  // A client over `transport`, or over the default transport when null.
  explicit HttpClient(std::shared_ptr<Transport> transport = nullptr);
  // One exchange through the transport, as Transport::RoundTrip.
  Result<Response> Send(const Request& request) const;

 private:
  std::shared_ptr<Transport> transport_;
};

// The default HTTP client, over the default transport.
NIMBREL_EXPORT const HttpClient& DefaultClient();

}  // namespace nimbrel::ctxhttp

// One request through its redirect hops on one easy handle, and the handle with what was
// last set on it. Internal to ctxhttp.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/receiver.h"
#include "nimbrel/ctxhttp/internal/send_account.h"

namespace nimbrel::ctxhttp::internal {

class Exchange;

// An easy handle and what was last set on it: requests on one handle mostly repeat the
// last one, so only what differs is set again.
struct Easy {
  // Declared before `handle`, so that the list and the parsed address outlive the handle
  // that points at them.
  Slist headers;
  std::vector<std::pair<std::string, std::string>> headerFields;
  bool hasBody = false;  // whether the last request had a body: its fields and method follow it
  std::string url;
  // `url` parsed once, which libcurl would otherwise parse again at every transfer; null when
  // libcurl is left to parse it (and to fail as it does).
  UrlHandle parsedUrl;
  EasyHandle handle;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  std::optional<bool> https;          // the kind of address last set: proxy and pipe-wait follow it
  std::optional<std::string> method;  // the method last set
  // Whether libcurl sent a request of this handle again on its own. It counts such sends
  // over the handle's whole life and refuses every one past the fifth, so a handle that
  // had one is not used for another exchange.
  bool worn = false;
  // The handle's header and body callbacks write here, and its private pointer names this
  // Easy, so neither is set again for each transfer.
  Receiver receiver;
  SendAccount account;           // the handle's debug callback writes here
  Exchange* exchange = nullptr;  // the exchange the handle runs for
};

// One request through its hops on one easy handle: configure a hop, let the lane drive it,
// collect what came back and either end or configure the next hop.
class Exchange {
 public:
  // Fills `result`, which must outlive the exchange.
  Exchange(const Request& request, const TransportOptions& options, Easy& easy,
           Result<Response>& result)
      : request_(request), options_(options), easy_(easy), result_(result) {
    easy.exchange = this;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  [[nodiscard]] CURL* handle() const { return easy_.handle.get(); }
  [[nodiscard]] const Context& ctx() const { return request_.ctx; }
  [[nodiscard]] std::string_view url() const { return url_; }  // the current hop's

  // Whether the current hop has shown its connection well enough for exchanges to the same
  // origin to follow: its status line came (after an HTTP/2 server's settings), or its
  // request went out on a connection known not to speak HTTP/2.
  [[nodiscard]] bool Told() const {
    return easy_.receiver.code() != 0 || (sends_ > 0 && easy_.account.OnHttp2() == false);
  }
  // Whether the current hop's request went out on a connection known to speak HTTP/2.
  [[nodiscard]] bool SentOnHttp2() const { return sends_ > 0 && easy_.account.OnHttp2() == true; }

  // The book of GOAWAYs of the multi handle the exchange is about to run on.
  void Join(GoawayBook& book) { easy_.account.Join(book); }

  // Sets up the first hop; false when it cannot be sent (the result says why).
  bool Start() {
    method_ = request_.method;
    url_ = request_.url;
    header_ = &request_.header;
    body_ = request_.body;
    return Configure();
  }

  // libcurl ended the current hop with `code`: true when the next hop is set up and the
  // handle must run again, false when the exchange has its result.
  bool Collect(CURLcode code);

  // The context finished while the hop ran.
  void Abandon();

  // Fails every exchange still running when the lane itself breaks.
  void Break(const Error& err) { Fail(err); }

  // libcurl's CURLOPT_PREREQFUNCTION, before each send of a hop: counts the sends, and for
  // a request sent once refuses a second one that the server may have processed; `user`
  // is the Easy.
  static int OnSend(void* user, char* ip, char* localIp, int port, int localPort);

 private:
  [[nodiscard]] Receiver& receiver() const { return easy_.receiver; }
  bool Configure();
  // Points the exchange at the redirect target `next` of a `code` response.
  void Redirect(int code, std::string next);
  void Finish(Error bodyError);
  // Ends the exchange with `err`, named after its request; returns false.
  bool Fail(const Error& err);

  const Request& request_;
  const TransportOptions& options_;
  Easy& easy_;
  Result<Response>& result_;
  // The current hop: the request itself at first, then what its redirects make of it.
  std::string_view method_;
  std::string_view url_;  // the request's, or the last redirect's target
  const Header* header_ = nullptr;
  std::string_view body_;
  // What a redirect made of the request: most exchanges have none.
  struct Redirected {
    std::string url;
    Header header;
  };
  std::unique_ptr<Redirected> redirected_;
  int hops_ = 0;
  int sends_ = 0;        // of the current hop
  bool resent_ = false;  // whether a hop was sent again after a GOAWAY left it unprocessed
};

}  // namespace nimbrel::ctxhttp::internal

#include "nimbrel/ctxhttp/internal/exchange.h"

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/internal/easy_options.h"
#include "nimbrel/ctxhttp/internal/origin.h"
#include "nimbrel/ctxhttp/internal/request.h"
#include "nimbrel/ctxhttp/internal/status.h"
#include "nimbrel/ctxhttp/internal/timings.h"

namespace nimbrel::ctxhttp::internal {

namespace {

constexpr int kMaxRedirects = 10;

// The redirect statuses that are followed; any other 3xx is the final response.
bool IsFollowed(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Whether a request of `method` with `body` sends a body: its fields and method follow it.
bool SendsBody(std::string_view method, std::string_view body) {
  return !((method == "GET" || method == "HEAD") && body.empty());
}

// Fields that name the sender to the server, never sent to another origin than the request's.
constexpr std::string_view kCredentialFields[] = {"Authorization", "Cookie", "Proxy-Authorization"};

// Whether `url` has the same scheme, host and port as `first`.
bool SameOrigin(const std::string& first, const std::string& url) {
  auto a = OriginOf(first);
  auto b = OriginOf(url);
  return a && b && *a == *b;
}

// Why a redirect from `from` to `next` is refused outright, or no error.
Error RefusedRedirect(std::string_view from, const std::string& next) {
  const bool toHttps = IsHttps(next);
  if (!toHttps && !asciiEqualFold(std::string_view(next).substr(0, 5), "http:")) {
    return {ErrorKind::Transport,
            "redirect to \"" + next + "\" refused: only http and https are spoken",
            CURLE_UNSUPPORTED_PROTOCOL};
  }
  if (IsHttps(from) && !toHttps) {
    return {ErrorKind::Transport, "redirect from https to \"" + next + "\" refused",
            CURLE_UNSUPPORTED_PROTOCOL};
  }
  return {};
}

// Whether `header` holds exactly `fields`, in order.
bool SameFields(const Header& header,
                const std::vector<std::pair<std::string, std::string>>& fields) {
  auto field = fields.begin();
  for (const auto& [name, value] : header) {
    if (field == fields.end() || field->first != name || field->second != value) return false;
    ++field;
  }
  return field == fields.end();
}

// libcurl refuses a head past its bounds as if memory had run out: the request's, which it
// builds before sending anything, or the response's. Which one it was shows in whether
// the request went out.
Error OutOfRoom(CURL* h, const Header& header) {
  long sent = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
  if (sent > 0) {
    return {ErrorKind::Transport,
            "response header too large: a field past 100 KiB or a head past 300 KiB",
            CURLE_OUT_OF_MEMORY};
  }
  std::size_t fields = 0;
  for (const auto& [name, value] : header) fields += name.size() + value.size() + 4;
  return {ErrorKind::Transport,
          "request header too large: libcurl makes a request head of at most 1 MiB and its "
          "fields take " +
              std::to_string(fields) + " bytes; the request was not sent",
          CURLE_OUT_OF_MEMORY};
}

}  // namespace

void Exchange::Abandon() {
  if (receiver().headersComplete() && !IsFollowed(receiver().code())) {
    Finish(request_.ctx.Err());
  } else {
    result_ = {{}, request_.ctx.Err()};
  }
}

void Exchange::Finish(Error bodyError) {
  Response& response = result_.value;
  response.statusCode = receiver().code();
  if (response.statusCode == 0) {  // a status line libcurl reads more leniently than we do
    long code = 0;
    curl_easy_getinfo(handle(), CURLINFO_RESPONSE_CODE, &code);
    response.statusCode = static_cast<int>(code);
  }
  response.status = StatusText(response.statusCode, receiver().reason());
  response.bodyError = std::move(bodyError);
  response.timings = ReadTimings(handle());
}

bool Exchange::Fail(const Error& err) {
  result_ = {{}, ForRequest(request_, err)};
  return false;
}

bool Exchange::Configure() {
  CURL* h = handle();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  if (hops_ > 0) result_.value = Response();  // the first hop fills a new one
  easy_.receiver.Start(result_.value, options_.maxResponseBytes, method_ != "HEAD");
  easy_.errorText[0] = '\0';
  if (url_ != easy_.url) {
    easy_.url = url_;
    easy_.parsedUrl.reset(curl_url());
    if (easy_.parsedUrl &&
        curl_url_set(easy_.parsedUrl.get(), CURLUPART_URL, easy_.url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      set(CURLOPT_CURLU, easy_.parsedUrl.get());
    } else {
      easy_.parsedUrl.reset();
      set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
      set(CURLOPT_URL, easy_.url.c_str());
    }
  }
  const bool hasBody = SendsBody(method_, body_);
  const bool sameBodyKind = easy_.hasBody == hasBody;
  easy_.hasBody = hasBody;
  if (!easy_.headers || !sameBodyKind || !SameFields(*header_, easy_.headerFields)) {
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    easy_.headerFields.clear();
    easy_.headers = BuildHeaderList(*header_, hasBody);
    if (!easy_.headers) {
      easy_.method.reset();  // not set for this body kind either
      return Fail(
          {ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY});
    }
    easy_.headerFields.assign(header_->begin(), header_->end());
    set(CURLOPT_HTTPHEADER, easy_.headers.get());
  }
  if (!easy_.method || *easy_.method != method_ || !sameBodyKind) {
    easy_.method = method_;
    if (!hasBody && method_ == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (!hasBody) {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_POST, 1L);
    }
    const bool custom = hasBody && method_ != "POST";
    set(CURLOPT_CUSTOMREQUEST, custom ? easy_.method->c_str() : nullptr);
  }
  if (hasBody) {
    set(CURLOPT_POSTFIELDS, body_.empty() ? "" : body_.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  sends_ = 0;
  easy_.account.StartHop();
  if (const bool https = IsHttps(url_); easy_.https != https) {
    easy_.https = https;
    if (rc == CURLE_OK) rc = SetProxyFor(h, options_, https);
    // Only an https address can end on HTTP/2, whose GOAWAYs libcurl tells in these texts,
    // and they are read only where their forms are known.
    set(CURLOPT_VERBOSE, https && SendAccount::TextsKnown() ? 1L : 0L);
  }
  if (rc != CURLE_OK) {
    easy_.url.clear();  // unknown now: set everything again next time
    easy_.https.reset();
    easy_.headers.reset();
    easy_.method.reset();
    return Fail({ErrorKind::Transport, curl_easy_strerror(rc), rc});
  }
  return true;
}

int Exchange::OnSend(void* user, char* /*ip*/, char* /*localIp*/, int /*port*/, int /*localPort*/) {
  Easy& easy = *static_cast<Easy*>(user);
  Exchange& exchange = *easy.exchange;
  if (++exchange.sends_ == 1) return CURL_PREREQFUNC_OK;
  easy.worn = true;
  if (!exchange.request_.sendOnce) return CURL_PREREQFUNC_OK;
  if (exchange.resent_ || !easy.account.Unprocessed()) return CURL_PREREQFUNC_ABORT;
  exchange.resent_ = true;
  return CURL_PREREQFUNC_OK;
}

bool Exchange::Collect(CURLcode code) {
  const Receiver& r = receiver();
  if (r.fault()) return Fail(r.fault());
  Error failure;
  if (sends_ > 1 && code == CURLE_ABORTED_BY_CALLBACK) {
    return Fail({ErrorKind::Transport,
                 "the connection closed or the stream was refused before the answer; the "
                 "request may have been processed and is not sent again",
                 CURLE_RECV_ERROR});
  }
  if (code != CURLE_OK && !r.headersComplete() && !resent_ && easy_.account.Unprocessed()) {
    // The server's GOAWAY left it unprocessed: once more, on another connection, as
    // libcurl would have done had the stream been refused outright.
    resent_ = true;
    return Configure();
  }
  if (code != CURLE_OK) {
    failure = TransferError(code, easy_.errorText.data());
  } else if (!r.headersComplete()) {
    failure = Error(ErrorKind::Transport, "connection closed before the end of the response header",
                    CURLE_GOT_NOTHING);
  } else if (Error err = r.End()) {
    return Fail(err);
  }
  if (failure && !r.headersComplete()) {
    if (code == CURLE_OUT_OF_MEMORY) failure = OutOfRoom(handle(), *header_);
    return Fail(failure);
  }

  char* next = nullptr;
  if (!failure && IsFollowed(r.code()) &&
      curl_easy_getinfo(handle(), CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr &&
      *next != '\0') {
    if (hops_ == kMaxRedirects) {
      return Fail(
          {ErrorKind::Transport, "Maximum (10) redirects followed", CURLE_TOO_MANY_REDIRECTS});
    }
    if (Error err = RefusedRedirect(url_, next)) return Fail(err);
    const bool keepsBody = r.code() == 307 || r.code() == 308;
    // The body was meant for the request's origin alone: such a redirect is the response.
    if (!(keepsBody && SendsBody(method_, body_) && !SameOrigin(request_.url, next))) {
      Redirect(r.code(), next);
      ++hops_;
      return Configure();
    }
  }
  Finish(failure);
  return false;
}

void Exchange::Redirect(int code, std::string next) {
  if (code != 307 && code != 308 && method_ != "GET" && method_ != "HEAD") {
    method_ = "GET";  // 301, 302, 303: the target is fetched, without the body
    body_ = {};
  } else if (code != 307 && code != 308) {
    body_ = {};
  }
  // Credentials stay with the first request's origin: each hop starts from the request's
  // own fields and drops them when it leaves that origin.
  if (!redirected_) redirected_ = std::make_unique<Redirected>();
  Header& header = redirected_->header;
  header = request_.header;
  if (!SameOrigin(request_.url, next)) {
    for (std::string_view name : kCredentialFields) header.Del(name);
    for (const std::string& name : options_.sensitiveHeaders) header.Del(name);
  }
  header_ = &header;
  redirected_->url = std::move(next);
  url_ = redirected_->url;
}

}  // namespace nimbrel::ctxhttp::internal

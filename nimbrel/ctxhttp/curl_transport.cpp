// The default transport: libcurl's multi interface, one easy handle per exchange taken from
// a small pool, and one process-wide share handle so that every client reuses the same
// connections, TLS sessions and DNS answers.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp {

namespace internal {

CURLcode GlobalInit() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

}  // namespace internal

namespace {

using namespace internal;

// How long one wait for socket activity lasts before the context is looked at again.
constexpr std::chrono::milliseconds kPollInterval{10};
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleExchanges = 16;
constexpr std::size_t kMaxBodyReserve = std::size_t{16} << 20;

std::string_view StandardPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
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
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "POST" -> "Post": how exchange failures name their method.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = LowerAscii(word[i]);
  }
  return word;
}

// What one exchange collects from libcurl's callbacks.
struct Receiver {
  Response* response = nullptr;
  bool wantBody = true;
  int code = 0;
  std::string reason;
  bool location = false;         // the current response carries a Location field
  bool headersComplete = false;  // the final response's status and headers have all arrived

  void StatusLine(std::string_view line) {
    // "HTTP/1.1 404 Not Found", or "HTTP/2 200 " where the protocol has no phrase.
    response->header = Header();
    response->body.clear();
    location = false;
    headersComplete = false;
    code = 0;
    reason.clear();
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) return;
    std::string_view digits = line.substr(blank + 1, 3);
    for (char c : digits) {
      if (c < '0' || c > '9') return;
      code = code * 10 + (c - '0');
    }
    std::string_view rest = line.substr(blank + 4);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    reason.assign(rest);
  }

  void Field(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') return;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualFold(name, "Location")) location = true;
    if (wantBody && EqualFold(name, "Content-Length")) {
      std::size_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || length > kMaxBodyReserve) break;
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      response->body.reserve(std::min(length, kMaxBodyReserve));
    }
    response->header.Add(name, value);
  }

  void EndOfHeaders() {
    // Interim responses and redirects that libcurl follows are not the final response.
    if (code >= 200 && !(code >= 300 && code < 400 && location)) headersComplete = true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Receiver*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->StatusLine(line);
    } else if (line == "\r\n" || line == "\n") {
      self->EndOfHeaders();
    } else if (!self->headersComplete && !line.empty()) {  // trailers are dropped
      self->Field(line);
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Receiver*>(user)->response->body.append(data, size * count);
    return size * count;
  }
};

// Serialises libcurl's access to the shared caches. The mutexes are declared before the
// handle, so they outlive it: curl_share_cleanup still locks.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (!handle_) return;
    CURLSH* h = handle_.get();
    bool ok = curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Share::Lock) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Share::Unlock) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) handle_.reset();
  }

  [[nodiscard]] CURLSH* get() const { return handle_.get(); }

 private:
  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  ShareHandle handle_;
};

// An easy handle in a multi handle of its own, kept between exchanges so that each new
// exchange sets only what differs from the last one.
struct Exchange {
  // The header list set on `easy` and what it was built from: most requests on one
  // handle carry the same fields, so the list is built again only when they change.
  // Declared before `easy`, so that the list outlives the handle that points at it.
  Slist headers;
  std::vector<std::pair<std::string, std::string>> headerFields;
  bool headersHaveBody = false;
  MultiHandle multi;
  EasyHandle easy;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  std::string url;     // the address currently set on `easy`
  std::string caFile;  // trust anchors currently set on `easy`
  std::string caPath;
};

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

// The header list for `header`: the caller's fields, then what keeps libcurl from adding
// its own. Null when memory runs out.
Slist BuildHeaderList(const Header& header, bool hasBody) {
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool hasExpect = false;
  bool hasContentType = false;
  std::string line;
  for (const auto& [name, value] : header) {
    if (EqualFold(name, "Content-Length")) continue;  // the body's own length is sent
    hasExpect = hasExpect || EqualFold(name, "Expect");
    hasContentType = hasContentType || EqualFold(name, "Content-Type");
    line.assign(name);
    if (value.empty()) {
      line += ';';  // libcurl's spelling of a field with an empty value
    } else {
      line += ": ";
      line += value;
    }
    if (!append(line)) return nullptr;
  }
  if (!hasExpect && !append("Expect:")) return nullptr;
  if (hasBody && !hasContentType && !append("Content-Type:")) return nullptr;
  return headers;
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() : init_(GlobalInit()) {
    if (init_ != CURLE_OK) return;
    // libcurl's compiled-in trust store, restored whenever SSL_CERT_FILE / SSL_CERT_DIR
    // are unset again.
    EasyHandle probe(curl_easy_init());
    char* value = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value) {
      defaultCaFile_ = value;
    }
    value = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value) {
      defaultCaPath_ = value;
    }
  }

  Result<Response> RoundTrip(const Request& request) override;

 private:
  std::unique_ptr<Exchange> Acquire(Error& err);
  void Recycle(std::unique_ptr<Exchange> exchange);

  CURLcode init_;
  std::string defaultCaFile_;
  std::string defaultCaPath_;
  Share share_;  // declared before the pool: easy handles must go before the share does
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Exchange>> idle_;
};

std::unique_ptr<Exchange> CurlTransport::Acquire(Error& err) {
  {
    std::lock_guard lock(poolMutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Exchange> exchange = std::move(idle_.back());
      idle_.pop_back();
      return exchange;
    }
  }
  if (init_ != CURLE_OK) {
    err = Error(curl_easy_strerror(init_));
    return nullptr;
  }
  if (share_.get() == nullptr) {
    err = Error("cannot set up libcurl's shared connection cache");
    return nullptr;
  }
  auto exchange = std::make_unique<Exchange>();
  exchange->multi.reset(curl_multi_init());
  exchange->easy.reset(curl_easy_init());
  if (!exchange->multi || !exchange->easy) {
    err = Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    return nullptr;
  }
  CURL* h = exchange->easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_SHARE, share_.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, exchange->errorText.data());
  set(CURLOPT_HEADERFUNCTION, &Receiver::OnHeader);
  set(CURLOPT_WRITEFUNCTION, &Receiver::OnBody);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);  // credentials stay with the first host
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
  if (rc != CURLE_OK) {
    err = Error(curl_easy_strerror(rc));
    return nullptr;
  }
  return exchange;
}

void CurlTransport::Recycle(std::unique_ptr<Exchange> exchange) {
  std::lock_guard lock(poolMutex_);
  if (idle_.size() < kMaxIdleExchanges) idle_.push_back(std::move(exchange));
}

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  const Context& ctx = request.ctx;
  if (ctx.Done()) return {{}, ctx.Err()};
  auto fail = [&](std::string_view why) {
    return Result<Response>{
        {}, Error(MethodWord(request.method) + " \"" + request.url + "\": " + std::string(why))};
  };
  if (!IsToken(request.method)) return fail("invalid method");
  if (request.url.find('\0') != std::string::npos) return fail("invalid URL");

  bool hasBody = !((request.method == "GET" || request.method == "HEAD") && request.body.empty());
  for (const auto& [name, value] : request.header) {
    if (!IsToken(name)) return fail("invalid header field name \"" + name + "\"");
    if (!IsFieldValue(value)) return fail("invalid header field value for \"" + name + "\"");
  }

  Error acquireErr;
  std::unique_ptr<Exchange> exchange = Acquire(acquireErr);
  if (!exchange) return fail(acquireErr.message());
  CURL* h = exchange->easy.get();
  CURLM* multi = exchange->multi.get();

  Result<Response> result;
  Receiver receiver;
  receiver.response = &result.value;
  receiver.wantBody = request.method != "HEAD";
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  exchange->errorText[0] = '\0';
  if (request.url != exchange->url) {
    exchange->url = request.url;
    set(CURLOPT_URL, exchange->url.c_str());
  }
  if (!exchange->headers || hasBody != exchange->headersHaveBody ||
      !SameFields(request.header, exchange->headerFields)) {
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    exchange->headerFields.clear();
    exchange->headers = BuildHeaderList(request.header, hasBody);
    if (!exchange->headers) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    exchange->headerFields.assign(request.header.begin(), request.header.end());
    exchange->headersHaveBody = hasBody;
    set(CURLOPT_HTTPHEADER, exchange->headers.get());
  }
  set(CURLOPT_HEADERDATA, &receiver);
  set(CURLOPT_WRITEDATA, &receiver);
  if (!hasBody && request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  } else if (!hasBody) {
    set(CURLOPT_NOBODY, 1L);
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_CUSTOMREQUEST, request.method == "POST" ? nullptr : request.method.c_str());
  }
  const char* envFile = std::getenv("SSL_CERT_FILE");
  const char* envPath = std::getenv("SSL_CERT_DIR");
  std::string_view caFile = envFile && *envFile ? std::string_view(envFile) : defaultCaFile_;
  std::string_view caPath = envPath && *envPath ? std::string_view(envPath) : defaultCaPath_;
  if (caFile != exchange->caFile) {
    exchange->caFile.assign(caFile);
    set(CURLOPT_CAINFO, exchange->caFile.empty() ? nullptr : exchange->caFile.c_str());
  }
  if (caPath != exchange->caPath) {
    exchange->caPath.assign(caPath);
    set(CURLOPT_CAPATH, exchange->caPath.empty() ? nullptr : exchange->caPath.c_str());
  }
  if (rc != CURLE_OK) {
    exchange->caFile = exchange->caPath = "\n";  // unknown: set them again next time
    return fail(curl_easy_strerror(rc));
  }

  // Drive the transfer, looking at the context between short waits.
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  bool abandoned = false;
  CURLMcode mc = curl_multi_add_handle(multi, h);
  while (mc == CURLM_OK) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      abandoned = true;
      break;
    }
    auto wait = kPollInterval;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), kPollInterval);
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc == CURLM_OK && ctx.Done()) {
      abandoned = true;
      break;
    }
  }
  CURLcode done = CURLE_OK;
  if (mc == CURLM_OK && !abandoned) {
    int queued = 0;
    done = CURLE_GOT_NOTHING;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) done = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, h);
  std::string detail = exchange->errorText[0] != '\0'
                           ? std::string(TrimBlanks(exchange->errorText.data()))
                           : std::string(curl_easy_strerror(done));
  if (receiver.code == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    receiver.code = static_cast<int>(code);
  }
  Recycle(std::move(exchange));

  Error failure;
  if (abandoned) {
    failure = ctx.Err();
  } else if (mc != CURLM_OK) {
    failure = Error(curl_multi_strerror(mc));
  } else if (done != CURLE_OK) {
    failure = Error(detail);
  } else if (!receiver.headersComplete) {
    failure = Error("connection closed before the end of the response header");
  }
  if (failure && !receiver.headersComplete) {
    if (abandoned) return {{}, failure};
    return fail(failure.message());
  }

  Response& response = result.value;
  response.statusCode = receiver.code;
  std::string_view phrase =
      receiver.reason.empty() ? StandardPhrase(receiver.code) : std::string_view(receiver.reason);
  char digits[4] = {static_cast<char>('0' + receiver.code / 100 % 10),
                    static_cast<char>('0' + receiver.code / 10 % 10),
                    static_cast<char>('0' + receiver.code % 10), '\0'};
  response.status.reserve(4 + phrase.size());
  response.status.assign(digits);
  response.status += ' ';
  response.status += phrase;
  response.bodyError = failure;
  return result;
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace nimbrel::ctxhttp

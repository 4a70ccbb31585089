// The libcurl transport. Each exchange runs on its caller's thread through that thread's
// lane: a multi handle with a connection cache and a DNS cache of its own and the easy
// handles that ran on it. A thread finds its lane without a lock and keeps it until it
// ends, so that no connection is ever used by two threads at once, each thread keeps its
// connections, and threads never wait for one another. TLS sessions are shared by all lanes
// under the share handle's lock. DNS answers are not: libcurl prunes the DNS cache after
// every transfer, which on a shared cache would take a lock common to all threads each time.
// Redirects are followed here rather than by libcurl, one transfer per hop, so that each
// hop's status, scheme and credentials are judged before it is sent.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/receiver.h"
#include "nimbrel/ctxhttp/internal/status.h"

namespace nimbrel::ctxhttp {

namespace internal {

CURLcode GlobalInit() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

}  // namespace internal

namespace {

using namespace internal;

// How long one wait for socket activity lasts before the contexts are looked at again.
constexpr std::chrono::milliseconds kPollInterval{10};
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxIdleEasies = 256;  // per lane

// The characters of a token (a method or a field name): digits, letters and these marks.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> token{};
  for (int c = 0; c < 256; ++c) {
    token[static_cast<std::size_t>(c)] =
        (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  return token;
}();

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// No control character but the tab: CR and LF would split the request, and the others have
// no business in a field either.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool IsHttps(std::string_view url) { return asciiEqualFold(url.substr(0, 6), "https:"); }

// "POST" -> "Post": how exchange failures name their method.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = asciiLower(word[i]);
  return word;
}

// `err` as the exchange of `request` reports it: `Post "URL": text`, kind and code kept.
Error ForRequest(const Request& request, const Error& err) {
  return {err.kind(), MethodWord(request.method) + " \"" + request.url + "\": " + err.message(),
          err.code()};
}

// The redirect statuses that are followed; any other 3xx is the final response.
bool IsFollowed(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Scheme, host and port of an absolute URL, for telling whether two addresses are one host.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& other) const {
    return scheme == other.scheme && asciiEqualFold(host, other.host) && port == other.port;
  }
};

std::optional<Origin> OriginOf(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, std::string& text, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) != CURLUE_OK) return false;
    text.assign(value);
    curl_free(value);
    return true;
  };
  Origin origin;
  if (!get(CURLUPART_SCHEME, origin.scheme, 0) || !get(CURLUPART_HOST, origin.host, 0) ||
      !get(CURLUPART_PORT, origin.port, CURLU_DEFAULT_PORT)) {
    return std::nullopt;
  }
  for (char& c : origin.scheme) c = asciiLower(c);
  return origin;
}

// A server certificate must name its host in a subjectAltName: libcurl would otherwise fall
// back to the subject's common name.
int RequireAltName(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
  bool named = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    named = named || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (named) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

CURLcode OnSslContext(CURL* /*handle*/, void* sslContext, void* /*user*/) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(sslContext), SSL_VERIFY_PEER, &RequireAltName);
  return CURLE_OK;
}

// Serialises libcurl's access to the shared TLS session cache. The mutexes are
// declared before the handle, so they outlive it: curl_share_cleanup still locks.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (!handle_) return;
    CURLSH* h = handle_.get();
    bool ok = curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Share::Lock) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Share::Unlock) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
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
  // The handle's header and body callbacks write here, and its private pointer names this
  // Easy, so neither is set again for each transfer.
  Receiver receiver;
  Exchange* exchange = nullptr;  // the exchange the handle runs for
};

// A multi handle, which owns a connection cache, and the easy handles that ran on it.
struct Lane {
  MultiHandle multi;
  std::vector<std::unique_ptr<Easy>> easies;
  std::vector<Exchange*> running;  // Drive's, kept for its room
  // Connections the cache keeps: libcurl's default follows the handles in the multi
  // handle, and would close a batch's connections as its members end one by one.
  long cachedConnections = 0;
};

// Every lane of one transport. Shared with the threads that hold them, so that a thread that
// ends closes its lane while the transport lives (the lock keeps the share handle alive), and
// leaves it alone once the transport has closed every lane itself.
struct LaneTable {
  std::mutex mutex;
  std::vector<std::unique_ptr<Lane>> lanes;
  bool closed = false;
};

// The lanes the calling thread holds, one for each transport it used, found by the
// transport's serial number: an address could be a later transport's.
class HeldLanes {
 public:
  HeldLanes() = default;
  HeldLanes(const HeldLanes&) = delete;
  HeldLanes& operator=(const HeldLanes&) = delete;
  ~HeldLanes() {
    for (const Held& held : held_) {
      if (std::shared_ptr<LaneTable> table = held.table.lock()) Close(*table, held.lane);
    }
  }

  [[nodiscard]] Lane* Find(std::uint64_t transport) const {
    for (const Held& held : held_) {
      if (held.transport == transport) return held.lane;
    }
    return nullptr;
  }

  void Add(std::uint64_t transport, const std::shared_ptr<LaneTable>& table, Lane* lane) {
    std::erase_if(held_, [](const Held& held) { return held.table.expired(); });
    held_.push_back({transport, table, lane});
  }

 private:
  struct Held {
    std::uint64_t transport;
    std::weak_ptr<LaneTable> table;
    Lane* lane;
  };

  static void Close(LaneTable& table, const Lane* lane) {
    std::lock_guard lock(table.mutex);
    if (table.closed) return;
    std::erase_if(table.lanes, [&](const auto& l) { return l.get() == lane; });
  }

  std::vector<Held> held_;
};

thread_local HeldLanes heldLanes;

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
    if (asciiEqualFold(name, "Content-Length")) continue;  // the body's own length is sent
    hasExpect = hasExpect || asciiEqualFold(name, "Expect");
    hasContentType = hasContentType || asciiEqualFold(name, "Content-Type");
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

// Why `request` cannot be sent, or "" when it can.
std::string Refusal(const Request& request) {
  if (!IsToken(request.method)) return "invalid method";
  if (request.url.find('\0') != std::string::npos) return "invalid URL";
  for (const auto& [name, value] : request.header) {
    if (!IsToken(name)) return "invalid header field name \"" + name + "\"";
    if (!IsFieldValue(value)) return "invalid header field value for \"" + name + "\"";
  }
  return {};
}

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
  void Abandon() {
    if (receiver().headersComplete() && !IsFollowed(receiver().code())) {
      Finish(request_.ctx.Err());
    } else {
      result_ = {{}, request_.ctx.Err()};
    }
  }

  // Fails every exchange still running when the lane itself breaks.
  void Break(const Error& err) { Fail(err); }

 private:
  [[nodiscard]] Receiver& receiver() const { return easy_.receiver; }
  bool Configure();
  // Points the exchange at the redirect target `next` of a `code` response.
  Error Redirect(int code, std::string next);
  void Finish(Error bodyError) {
    Response& response = result_.value;
    response.statusCode = receiver().code();
    if (response.statusCode == 0) {  // a status line libcurl reads more leniently than we do
      long code = 0;
      curl_easy_getinfo(handle(), CURLINFO_RESPONSE_CODE, &code);
      response.statusCode = static_cast<int>(code);
    }
    response.status = StatusText(response.statusCode, receiver().reason());
    response.bodyError = std::move(bodyError);
  }
  bool Fail(const Error& err) {
    result_ = {{}, ForRequest(request_, err)};
    return false;
  }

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
};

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
  const bool hasBody = !((method_ == "GET" || method_ == "HEAD") && body_.empty());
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
  if (const bool https = IsHttps(url_); easy_.https != https) {
    easy_.https = https;
    // An empty proxy also keeps libcurl from reading one from the environment.
    set(CURLOPT_PROXY, (https ? options_.httpsProxy : options_.httpProxy).c_str());
    // Over TLS, wait to learn whether a new connection multiplexes before opening more.
    set(CURLOPT_PIPEWAIT, https ? 1L : 0L);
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

bool Exchange::Collect(CURLcode code) {
  const Receiver& r = receiver();
  if (r.fault()) return Fail(r.fault());
  Error failure;
  if (code != CURLE_OK) {
    std::string_view detail = easy_.errorText.data();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) {
      detail.remove_suffix(1);
    }
    failure = Error(ErrorKind::Transport,
                    std::string(detail.empty() ? curl_easy_strerror(code) : detail), code);
  } else if (!r.headersComplete()) {
    failure = Error(ErrorKind::Transport, "connection closed before the end of the response header",
                    CURLE_GOT_NOTHING);
  }
  if (failure && !r.headersComplete()) return Fail(failure);

  char* next = nullptr;
  if (!failure && IsFollowed(r.code()) &&
      curl_easy_getinfo(handle(), CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr &&
      *next != '\0') {
    if (hops_ == kMaxRedirects) {
      return Fail(
          {ErrorKind::Transport, "Maximum (10) redirects followed", CURLE_TOO_MANY_REDIRECTS});
    }
    if (Error err = Redirect(r.code(), next)) return Fail(err);
    ++hops_;
    return Configure();
  }
  Finish(failure);
  return false;
}

Error Exchange::Redirect(int code, std::string next) {
  const bool toHttps = IsHttps(next);
  if (!toHttps && !asciiEqualFold(std::string_view(next).substr(0, 5), "http:")) {
    return {ErrorKind::Transport,
            "redirect to \"" + next + "\" refused: only http and https are spoken",
            CURLE_UNSUPPORTED_PROTOCOL};
  }
  if (IsHttps(url_) && !toHttps) {
    return {ErrorKind::Transport, "redirect from https to \"" + next + "\" refused",
            CURLE_UNSUPPORTED_PROTOCOL};
  }
  if (code != 307 && code != 308 && method_ != "GET" && method_ != "HEAD") {
    method_ = "GET";  // 301, 302, 303: the target is fetched, without the body
    body_ = {};
  } else if (code != 307 && code != 308) {
    body_ = {};
  }
  // Credentials stay with the first request's host: each hop starts from the request's own
  // fields and drops them when it leaves that host.
  if (!redirected_) redirected_ = std::make_unique<Redirected>();
  Header& header = redirected_->header;
  header = request_.header;
  auto first = OriginOf(request_.url);
  auto target = OriginOf(next);
  if (!first || !target || !(*first == *target)) header.Del("Authorization");
  header_ = &header;
  redirected_->url = std::move(next);
  url_ = redirected_->url;
  return {};
}

// Runs `exchanges`, each already configured, on `lane` until every one has its result,
// looking at each one's context between short waits.
void Drive(Lane& lane, std::span<Exchange* const> exchanges) {
  CURLM* multi = lane.multi.get();
  std::vector<Exchange*>& running = lane.running;
  running.clear();
  CURLMcode mc = CURLM_OK;
  for (Exchange* x : exchanges) {
    if (mc == CURLM_OK) mc = curl_multi_add_handle(multi, x->handle());
    if (mc == CURLM_OK) running.push_back(x);
  }
  auto stop = [&](Exchange* x) {
    curl_multi_remove_handle(multi, x->handle());
    std::erase(running, x);
  };
  while (mc == CURLM_OK && !running.empty()) {
    int active = 0;
    mc = curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* msg = mc == CURLM_OK ? curl_multi_info_read(multi, &queued) : nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user);
      Exchange* x = static_cast<Easy*>(user)->exchange;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, x->handle());
      if (x->Collect(code)) {
        mc = curl_multi_add_handle(multi, x->handle());
      } else {
        std::erase(running, x);
      }
    }
    std::optional<Context::Clock::time_point> deadline;
    for (std::size_t i = running.size(); i-- > 0;) {
      Exchange* x = running[i];
      if (x->ctx().Done()) {
        stop(x);
        x->Abandon();
      } else if (auto d = x->ctx().Deadline(); d && (!deadline || *d < *deadline)) {
        deadline = d;
      }
    }
    if (mc != CURLM_OK || running.empty()) break;
    auto wait = kPollInterval;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), kPollInterval);
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (mc != CURLM_OK) {
    const Error broken(ErrorKind::Transport, curl_multi_strerror(mc));
    for (Exchange* x : std::vector<Exchange*>(running)) {
      stop(x);
      x->Break(broken);
    }
  }
}

std::atomic<std::uint64_t> transportSerials{0};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), init_(GlobalInit()), serial_(++transportSerials) {}
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  ~CurlTransport() override {
    std::vector<std::unique_ptr<Lane>> lanes;  // closed here, before the share
    std::lock_guard lock(table_->mutex);
    table_->closed = true;
    lanes.swap(table_->lanes);
  }

  Result<Response> RoundTrip(const Request& request) override;
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override;

 private:
  // The calling thread's lane, made at its first exchange; null when libcurl cannot
  // provide one (`err` says why).
  Lane* OwnLane(Error& err);
  std::unique_ptr<Easy> TakeEasy(Lane& lane, Error& err);

  const TransportOptions options_;
  const CURLcode init_;
  const std::uint64_t serial_;
  Share share_;  // declared before the lanes: easy handles must go before the share does
  std::shared_ptr<LaneTable> table_ = std::make_shared<LaneTable>();
};

Lane* CurlTransport::OwnLane(Error& err) {
  if (Lane* lane = heldLanes.Find(serial_)) return lane;
  if (init_ != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(init_), init_);
    return nullptr;
  }
  if (share_.get() == nullptr) {
    err = Error(ErrorKind::Transport, "cannot set up libcurl's shared caches", CURLE_FAILED_INIT);
    return nullptr;
  }
  auto lane = std::make_unique<Lane>();
  lane->multi.reset(curl_multi_init());
  if (!lane->multi || curl_multi_setopt(lane->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                                        options_.maxConnectionsPerHost) != CURLM_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  Lane* own = lane.get();
  {
    std::lock_guard lock(table_->mutex);
    table_->lanes.push_back(std::move(lane));
  }
  heldLanes.Add(serial_, table_, own);
  return own;
}

std::unique_ptr<Easy> CurlTransport::TakeEasy(Lane& lane, Error& err) {
  if (!lane.easies.empty()) {
    std::unique_ptr<Easy> easy = std::move(lane.easies.back());
    lane.easies.pop_back();
    return easy;
  }
  auto easy = std::make_unique<Easy>();
  easy->handle.reset(curl_easy_init());
  if (!easy->handle) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  CURL* h = easy->handle.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_SHARE, share_.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, easy->errorText.data());
  set(CURLOPT_HEADERFUNCTION, &Receiver::OnHeader);
  set(CURLOPT_WRITEFUNCTION, &Receiver::OnBody);
  set(CURLOPT_HEADERDATA, &easy->receiver);
  set(CURLOPT_WRITEDATA, &easy->receiver);
  set(CURLOPT_PRIVATE, static_cast<void*>(easy.get()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed by Exchange, hop by hop
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  set(CURLOPT_USERAGENT, options_.userAgent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes
  set(CURLOPT_NOPROXY, options_.noProxy.c_str());
  if (!options_.caFile.empty()) set(CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.caDir.empty()) set(CURLOPT_CAPATH, options_.caDir.c_str());
  if (rc != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(rc), rc);
    return nullptr;
  }
  return easy;
}

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  if (request.ctx.Done()) return {{}, request.ctx.Err()};
  if (std::string why = Refusal(request); !why.empty())
    return {{}, ForRequest(request, {ErrorKind::InvalidArgument, why})};
  Error err;
  Lane* lane = OwnLane(err);
  std::unique_ptr<Easy> easy = lane ? TakeEasy(*lane, err) : nullptr;
  if (!easy) return {{}, ForRequest(request, err)};
  Result<Response> result;
  {
    Exchange exchange(request, options_, *easy, result);
    if (exchange.Start()) {
      Exchange* one[] = {&exchange};
      Drive(*lane, one);
    }
  }
  lane->easies.push_back(std::move(easy));
  return result;
}

std::vector<Result<Response>> CurlTransport::RoundTripAll(std::span<const Request> requests) {
  std::vector<Result<Response>> results(requests.size());
  Error err;
  Lane* lane = OwnLane(err);
  std::vector<std::unique_ptr<Easy>> easies;
  std::vector<std::unique_ptr<Exchange>> exchanges(requests.size());
  std::vector<Exchange*> started;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    if (request.ctx.Done()) {
      results[i].error = request.ctx.Err();
      continue;
    }
    if (std::string why = Refusal(request); !why.empty()) {
      results[i].error = ForRequest(request, {ErrorKind::InvalidArgument, why});
      continue;
    }
    std::unique_ptr<Easy> easy = lane ? TakeEasy(*lane, err) : nullptr;
    if (!easy) {
      results[i].error = ForRequest(request, err);
      continue;
    }
    exchanges[i] = std::make_unique<Exchange>(request, options_, *easy, results[i]);
    easies.push_back(std::move(easy));
    if (exchanges[i]->Start()) started.push_back(exchanges[i].get());
  }
  if (lane) {
    if (const auto n = static_cast<long>(started.size());
        n > lane->cachedConnections &&
        curl_multi_setopt(lane->multi.get(), CURLMOPT_MAXCONNECTS, n) == CURLM_OK) {
      lane->cachedConnections = n;
    }
    Drive(*lane, started);
  }
  exchanges.clear();
  if (lane) {
    for (auto& easy : easies) {
      if (lane->easies.size() < kMaxIdleEasies) lane->easies.push_back(std::move(easy));
    }
  }
  return results;
}

}  // namespace

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace nimbrel::ctxhttp

#include "nimbrel/ctxhttp/ctxhttp.h"

#include <string>

#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp {

namespace {

Result<Response> Send(const Context& ctx, const HttpClient* client, const Request& request) {
  const HttpClient& c = client != nullptr ? *client : DefaultClient();
  Result<Response> result = c.Send(request);
  // A context that finished explains the failure better than what it caused.
  if (result.error && ctx.Done()) result.error = ctx.Err();
  return result;
}

Error ParseError(const std::string& url, CURLUcode code) {
  return Error("parse \"" + url + "\": " + curl_url_strerror(code));
}

// Checks that `url` is an absolute URL. Callers post to the same address again and again,
// so the last address that parsed on this thread is not parsed a second time.
Error CheckUrl(const std::string& url) {
  thread_local std::string lastGood;
  if (!url.empty() && url == lastGood) return {};
  if (CURLcode init = internal::GlobalInit(); init != CURLE_OK) {
    return Error(curl_easy_strerror(init));
  }
  if (url.find('\0') != std::string::npos) return ParseError(url, CURLUE_MALFORMED_INPUT);
  internal::UrlHandle parsed(curl_url());
  if (!parsed) return ParseError(url, CURLUE_OUT_OF_MEMORY);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return ParseError(url, rc);
  }
  lastGood = url;
  return {};
}

}  // namespace

Result<Response> Post(const Context& ctx, const HttpClient* client, std::string_view url,
                      std::string_view bodyType, std::string_view body) {
  std::string text(url);
  if (Error err = CheckUrl(text)) return {{}, err};

  Request request{.method = "POST", .url = std::move(text), .header = {}, .body = body, .ctx = ctx};
  request.header.Set("Content-Type", std::string(bodyType));
  return Send(ctx, client, request);
}

Result<Response> Do(const Context& ctx, const HttpClient* client, const Request& request) {
  Request copy = request;
  copy.ctx = ctx;
  return Send(ctx, client, copy);
}

}  // namespace nimbrel::ctxhttp

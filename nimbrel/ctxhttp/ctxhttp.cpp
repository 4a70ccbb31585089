#include "nimbrel/ctxhttp/ctxhttp.h"

#include <string>

#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp {

namespace {

const HttpClient& ClientOrBare(const HttpClient* client) {
  return client != nullptr ? *client : BareClient();
}

// A context that finished explains the failure better than what it caused.
void PreferContextError(const Context& ctx, Result<Response>& result) {
  if (result.error && ctx.Done()) result.error = ctx.Err();
}

Error ParseError(std::string_view url, CURLUcode code) {
  return {ErrorKind::InvalidArgument,
          "parse \"" + std::string(url) + "\": " + curl_url_strerror(code)};
}

// Checks that `url` is an absolute URL. Callers post to the same address again and again,
// so the last address that parsed on this thread is not parsed a second time.
Error CheckUrl(std::string_view url) {
  thread_local std::string lastGood;
  if (!url.empty() && url == lastGood) return {};
  if (CURLcode init = internal::GlobalInit(); init != CURLE_OK) {
    return {ErrorKind::Transport, curl_easy_strerror(init), init};
  }
  if (url.find('\0') != std::string_view::npos) return ParseError(url, CURLUE_MALFORMED_INPUT);
  internal::UrlHandle parsed(curl_url());
  if (!parsed) return ParseError(url, CURLUE_OUT_OF_MEMORY);
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return ParseError(url, rc);
  }
  lastGood = text;
  return {};
}

// A POST of `body` to `url`, whose address was checked.
Request PostRequest(const Context& ctx, std::string_view url, std::string_view bodyType,
                    std::string_view body) {
  // Each member made once: a default Request would take the background context first.
  Request request{.method = "POST", .url = std::string(url), .body = body, .ctx = ctx};
  request.header.Set("Content-Type", std::string(bodyType));
  return request;
}

}  // namespace

void Start(Driver& driver, const HttpClient* client, Request request, Completion done) {
  Context ctx = request.ctx;
  ClientOrBare(client).Begin(
      driver, std::move(request),
      [ctx = std::move(ctx), done = std::move(done)](Result<Response> result) {
        PreferContextError(ctx, result);
        done(std::move(result));
      });
}

Result<Request> NewPost(const Context& ctx, std::string_view url, std::string_view bodyType,
                        std::string_view body) {
  if (Error err = CheckUrl(url)) return {{}, err};
  return {PostRequest(ctx, url, bodyType, body), {}};
}

Result<Response> Post(const Context& ctx, const HttpClient* client, std::string_view url,
                      std::string_view bodyType, std::string_view body) {
  if (Error err = CheckUrl(url)) return {{}, err};
  const Request request = PostRequest(ctx, url, bodyType, body);
  Result<Response> result = ClientOrBare(client).Send(request);
  PreferContextError(ctx, result);
  return result;
}

Result<Response> Do(const Context& ctx, const HttpClient* client, const Request& request) {
  Request copy = request;
  copy.ctx = ctx;
  Result<Response> result = ClientOrBare(client).Send(copy);
  PreferContextError(ctx, result);
  return result;
}

std::vector<Result<Response>> DoAll(const HttpClient* client, std::span<const Request> requests) {
  std::vector<Result<Response>> results = ClientOrBare(client).SendAll(requests);
  for (std::size_t i = 0; i < results.size(); ++i) PreferContextError(requests[i].ctx, results[i]);
  return results;
}

}  // namespace nimbrel::ctxhttp

/*
 * Runs one streamed response on its own easy handle, giving the handler the head and then the body
 * pieces as libcurl delivers them. Start must succeed before the transfer runs, and Finish then
 * turns libcurl's code into the stream's result. In between, the callbacks leave their outcome in
 * headSent, stopped and thrown, which Finish reads.
 */
#include "nimbrel/ctxhttp/internal/stream_run.h"

#include "nimbrel/ctxhttp/internal/easy_options.h"
#include "nimbrel/ctxhttp/internal/origin.h"
#include "nimbrel/ctxhttp/internal/request.h"
#include "nimbrel/ctxhttp/internal/status.h"

namespace nimbrel::ctxhttp::internal {

bool StreamRun::SendHead() {
  // Set before the call, so the head is told once even when the handler stops or throws.
  headSent = true;
  head.statusCode = receiver.code();
  head.status = StatusText(head.statusCode, receiver.reason());
  if (!Tell([&] { return handler->OnResponse(head); })) stopped = true;
  return !stopped;
}

template <class F>
bool StreamRun::Tell(F call) {
  if (thrown) return false;
  try {
    return call();
  } catch (...) {  // must not cross libcurl
    thrown = std::current_exception();
    return false;
  }
}

// The head goes to the handler as soon as it is whole, before any body byte.
std::size_t StreamRun::OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<StreamRun*>(user);
  const std::size_t n = Receiver::OnHeader(data, size, count, &s.receiver);
  s.lastByte = Context::Clock::now();
  // An interim response sends no head: the blank line after a 103 puts the receiver back in its
  // status phase, and only the one after the final 200 completes the head.
  if (n == size * count && !s.headSent && s.receiver.headersComplete() && !s.SendHead()) return 0;
  return n;
}

std::size_t StreamRun::OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<StreamRun*>(user);
  const std::size_t n = size * count;
  s.lastByte = Context::Clock::now();
  if (!s.headSent && !s.SendHead()) return 0;
  // The bytes bypass Receiver::OnBody, so nothing is decoded here or kept in head.body.
  if (!s.Tell([&] { return s.handler->OnData({data, n}); })) {
    s.stopped = true;
    return 0;
  }
  return n;
}

Error StreamRun::Start(const Request& request, const TransportOptions& transport) {
  if (std::string why = Refusal(request); !why.empty()) {
    return ForRequest(request, {ErrorKind::InvalidArgument, why});
  }
  easy.reset(curl_easy_init());
  // Only a GET with an empty body goes without one: a DELETE with an empty body is sent with a
  // body of 0 bytes.
  const bool hasBody = request.method != "GET" || !body.empty();
  headers = BuildHeaderList(request.header, hasBody);
  if (!easy || !headers) {
    return ForRequest(request, {ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY),
                                CURLE_OUT_OF_MEMORY});
  }
  CURL* h = easy.get();
  CURLcode rc = SetTransportOptions(h, transport);
  if (rc == CURLE_OK) rc = SetProxyFor(h, transport, IsHttps(request.url));
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText.data());
  set(CURLOPT_HEADERFUNCTION, &StreamRun::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &StreamRun::OnData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy these bytes, so they must stay in the body member until the transfer
  // ends; the explicit size lets zero bytes through. POSTFIELDS implies POST, so another method
  // has to be named.
  if (hasBody) {
    set(CURLOPT_POSTFIELDS, body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (rc != CURLE_OK)
    return ForRequest(request, {ErrorKind::Transport, curl_easy_strerror(rc), rc});
  receiver.Start(head, transport.maxResponseBytes, true);
  // The idle bound runs from here, so a server that never answers meets it too.
  lastByte = Context::Clock::now();
  return {};
}

Error StreamRun::Finish(const Request& request, CURLcode code) {
  // The order matters: a throw also sets stopped, and a callback that returns 0 early makes
  // libcurl report a write error, so the flags and the receiver's fault come before the code.
  if (thrown) return {ErrorKind::Canceled, "stream ended: its handler threw"};
  if (stopped) return {};
  if (receiver.fault()) return ForRequest(request, receiver.fault());
  if (code != CURLE_OK) return ForRequest(request, TransferError(code, errorText.data()));
  if (!receiver.headersComplete()) {
    return ForRequest(
        request, {ErrorKind::Transport, "connection closed before the end of the response header",
                  CURLE_GOT_NOTHING});
  }
  if (!headSent) SendHead();  // an answer without a body
  return {};
}

Error StreamRun::IdleError(const Request& request, std::chrono::milliseconds idle) {
  return ForRequest(request, {ErrorKind::DeadlineExceeded,
                              "stream idle for " + std::to_string(idle.count()) + " ms"});
}

}  // namespace nimbrel::ctxhttp::internal

/*
 * Copies libcurl's figures for a handle's transfer into one Timings, then clears the connection
 * phases when no new connection was made.
 */
#include "nimbrel/ctxhttp/internal/timings.h"

namespace nimbrel::ctxhttp::internal {

namespace {

// libcurl counts these times from the start of the transfer, not per phase: with 2000 for the
// lookup and 5000 for the connect, connecting itself took 3000.
std::chrono::microseconds Phase(CURL* h, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(h, info, &us);
  return std::chrono::microseconds(us);
}

// A count that libcurl keeps as a long, or as a curl_off_t for the ..._T names.
template <class N>
std::int64_t Count(CURL* h, CURLINFO info) {
  // N must be the very type libcurl writes for this info, since the variadic call does not convert
  // the pointer.
  N n = 0;
  curl_easy_getinfo(h, info, &n);
  return n;
}

std::string_view Version(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "1.0";
    case CURL_HTTP_VERSION_1_1:
      return "1.1";
    case CURL_HTTP_VERSION_2_0:
      return "2";
    case CURL_HTTP_VERSION_3:
      return "3";
    default:
      return {};
  }
}

}  // namespace

Timings ReadTimings(CURL* h) {
  Timings t;
  t.nameLookup = Phase(h, CURLINFO_NAMELOOKUP_TIME_T);
  t.connect = Phase(h, CURLINFO_CONNECT_TIME_T);
  t.tls = Phase(h, CURLINFO_APPCONNECT_TIME_T);
  t.firstByte = Phase(h, CURLINFO_STARTTRANSFER_TIME_T);
  t.total = Phase(h, CURLINFO_TOTAL_TIME_T);
  t.bodyBytesSent = Count<curl_off_t>(h, CURLINFO_SIZE_UPLOAD_T);
  t.bodyBytesReceived = Count<curl_off_t>(h, CURLINFO_SIZE_DOWNLOAD_T);
  t.bytesSent = Count<long>(h, CURLINFO_REQUEST_SIZE) + t.bodyBytesSent;
  t.bytesReceived = Count<long>(h, CURLINFO_HEADER_SIZE) + t.bodyBytesReceived;
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  t.httpVersion = Version(version);
  // This counts new connections: two redirect hops that opened one between them give 1, so the
  // transfer is not reused.
  t.reused = Count<long>(h, CURLINFO_NUM_CONNECTS) == 0;
  if (t.reused) {
    // libcurl still counts a little time for the lookup it skipped.
    t.nameLookup = t.connect = t.tls = {};
  }
  return t;
}

}  // namespace nimbrel::ctxhttp::internal

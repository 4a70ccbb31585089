// How TLS peers are judged beyond libcurl's own checks. Internal to ctxhttp.
#pragma once

#include <curl/curl.h>

namespace nimbrel::ctxhttp::internal {

// libcurl's CURLOPT_SSL_CTX_FUNCTION: a server certificate must name its host in a
// subjectAltName, as libcurl would otherwise fall back to the subject's common name.
CURLcode OnSslContext(CURL* handle, void* sslContext, void* user);

}  // namespace nimbrel::ctxhttp::internal

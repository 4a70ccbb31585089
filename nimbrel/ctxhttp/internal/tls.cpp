/*
 * Adds to the certificate check a demand that the server's own certificate carry a DNS or IP
 * subjectAltName. OnSslContext installs RequireAltName as OpenSSL's verify callback; whether the
 * name fits the host is not decided here.
 */
#include "nimbrel/ctxhttp/internal/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace nimbrel::ctxhttp::internal {

namespace {

int RequireAltName(int preverified, X509_STORE_CTX* store) {
  // Depth 0 is the server's own certificate; issuers, and failures already found, keep their
  // verdict.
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

}  // namespace

CURLcode OnSslContext(CURL* /*handle*/, void* sslContext, void* /*user*/) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(sslContext), SSL_VERIFY_PEER, &RequireAltName);
  return CURLE_OK;
}

}  // namespace nimbrel::ctxhttp::internal

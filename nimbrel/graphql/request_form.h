// Opt-in forms of a client's requests, for programs that send the same operations again and
// again: smaller requests, documents a server can allow-list, answers a cache can keep.
//
//   client.Form.persistedQueries = true;  // a query's SHA-256 in place of its document
//   client.Form.get = true;               // queries as GET
//
// Persisted queries: a query goes with {"extensions":{"persistedQuery":{"version":1,
// "sha256Hash":H}}}, H the lowercase hex SHA-256 of its document, and without the document.
// A server that does not know H answers with an error "PersistedQueryNotFound" (as its
// message, or PERSISTED_QUERY_NOT_FOUND as extensions.code, on any status); the call then
// sends once more, with the document beside the hash, which the server keeps: a miss costs
// two requests, never more. After "PersistedQueryNotSupported" (or
// PERSISTED_QUERY_NOT_SUPPORTED) the same happens once, and the client's later queries carry
// their document. The hash is worked out once per record type, operation name and variable
// types. Mutations always carry their document: none is sent twice on a server's word.
//
// Document ids: an operation whose name `documentIds` holds goes as {"documentId":ID,
// "operationName":...,"variables":...}, without its document, for servers that run only the
// documents they know; a query or a mutation, each goes once (a mutation never as GET).
//
// GET: a query (never a mutation, never a subscription) goes as a GET without a body, its
// parameters percent-encoded in a stable order: query (or documentId), operationName,
// variables, extensions; as a POST when the URL would pass maxUrl bytes.
//
// Each applies to every path of the client (Query, RunAll, Async; subscriptions keep their
// own form), and to one call through a copy of the client with its Form set: copies share
// their connections and what they learnt of the server. The Log hook is shown the
// body as sent; for a GET, the URL's parameters.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace nimbrel::graphql {

struct RequestForm {
  bool persistedQueries = false;
  // From operation name to the server's id of its document.
  std::map<std::string, std::string, std::less<>> documentIds{};
  bool get = false;
  std::size_t maxUrl = 2048;

  bool plain() const { return !persistedQueries && documentIds.empty() && !get; }
};

}  // namespace nimbrel::graphql

// The pieces of the opt-in request forms (request_form.h): hashes, bodies and URL
// parameters, and the server's answers that change the form.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql::internal {

// What a client has learnt of the server's persisted queries; shared by its copies.
class PersistedQueries {
 public:
  // The hash of `document`, the query of record type `type` named `name` with `variables`;
  // worked out the first time only.
  std::string Hash(const TypeInfo& type, std::string_view name, const Variables& variables,
                   std::string_view document);
  bool Supported() const { return supported_.load(std::memory_order_relaxed); }
  void Unsupported() { supported_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> hashes_;
  std::atomic<bool> supported_{true};
};

// The lowercase hex SHA-256 of `text`.
std::string Sha256Hex(std::string_view text);

enum class Miss { None, NotFound, NotSupported };
// Whether `err` is the server's answer that it lacks, or does not keep, persisted queries.
Miss MissOf(const Error& err);

// What a request carries besides its document; empty views are left out.
struct Parts {
  std::string_view document;  // the GraphQL document, or empty when it is not sent
  std::string_view documentId;
  std::string_view operationName;
  std::string_view variables;  // JSON object text
  std::string_view hash;       // of a persisted query
};
// Appends the JSON object of `variables`, by name.
Error AppendVariables(std::string& out, const Variables& variables);

// The JSON body of `parts`, ended by a line feed.
std::string BodyOf(const Parts& parts);
// The URL parameters of `parts`, percent-encoded, without the leading '?'.
std::string ParametersOf(const Parts& parts);

}  // namespace nimbrel::graphql::internal

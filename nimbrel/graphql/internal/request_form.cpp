/*
 * Builds the outgoing text of a GraphQL request, as a JSON body or as URL parameters, and
 * recognises the replies that turn a persisted query away. AppendVariables writes the variables
 * object first; its text then travels in Parts, beside the hash from PersistedQueries::Hash, to
 * BodyOf or ParametersOf. Those two emit the same members in the same order and differ only in
 * escaping. The hash cache is the only state kept between calls, and its mutex guards it.
 */
#include "nimbrel/graphql/internal/request_form.h"

#include <openssl/evp.h>

#include <array>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql::internal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The cache key of a document: what it is written from.
std::string keyOf(const TypeInfo& type, std::string_view name, const Variables& variables) {
  // Types enter by address and variables by name and type, not by value. The document itself is no
  // part of the key, so equal keys must always come with the same document.
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&type));
  key += ' ';
  key += name;
  for (const auto& [variable, value] : variables) {
    key += ' ';
    key += variable;
    key += ':';
    key += std::to_string(reinterpret_cast<std::uintptr_t>(&value.type()));
  }
  return key;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEncoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      // Where char is signed, a byte above 127 would shift to a negative index without this cast.
      // Byte 0xC3 gives 12 and 3, hence "%c3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

void appendParameter(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!out.empty()) out += '&';
  out += name;
  out += '=';
  appendEncoded(out, value);
}

// The hash is spliced in unescaped, so it must hold nothing that JSON would escape; hex digits
// qualify.
std::string extensionsOf(std::string_view hash) {
  std::string out = R"({"persistedQuery":{"version":1,"sha256Hash":")";
  out += hash;
  out += "\"}}";
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // A one-shot digest: no context to own.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string hex;
  hex.reserve(std::size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string PersistedQueries::Hash(const TypeInfo& type, std::string_view name,
                                   const Variables& variables, std::string_view document) {
  std::string key = keyOf(type, name, variables);
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = hashes_.find(key); found != hashes_.end()) return found->second;
  }
  // Hashing runs outside the lock, so two threads may both work out one key; emplace then keeps
  // the first entry.
  std::string hash = Sha256Hex(document);
  const std::lock_guard lock(mutex_);
  hashes_.emplace(std::move(key), hash);
  return hash;
}

Miss MissOf(const Error& err) {
  const errors* list = ErrorListOf(err);
  if (list == nullptr) return Miss::None;
  // The first entry that matches decides. Extensions are searched as raw text, and the quotes in
  // the needle keep a longer code from matching.
  for (const ErrorEntry& e : *list) {
    const std::string_view message = e.Message.Message;
    const std::string_view extensions = e.Extensions;
    if (message == "PersistedQueryNotFound" ||
        extensions.find("\"PERSISTED_QUERY_NOT_FOUND\"") != std::string_view::npos) {
      return Miss::NotFound;
    }
    if (message == "PersistedQueryNotSupported" ||
        extensions.find("\"PERSISTED_QUERY_NOT_SUPPORTED\"") != std::string_view::npos) {
      return Miss::NotSupported;
    }
  }
  return Miss::None;
}

Error AppendVariables(std::string& out, const Variables& variables) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : variables) {
    if (!first) out += ',';
    first = false;
    json::writeString(out, name);
    out += ':';
    // On failure `out` keeps the brace and members already written.
    if (Error err = encodeVariable(out, value.type(), value.value())) return err;
  }
  out += '}';
  return {};
}

std::string BodyOf(const Parts& parts) {
  std::string out = "{";
  const auto member = [&out](std::string_view name) {
    // A size of 1 is the lone "{", so the first member present gets no comma.
    if (out.size() > 1) out += ',';
    json::writeString(out, name);
    out += ':';
  };
  if (!parts.document.empty()) {
    member("query");
    json::writeString(out, parts.document);
  }
  if (!parts.documentId.empty()) {
    member("documentId");
    json::writeString(out, parts.documentId);
  }
  if (!parts.operationName.empty()) {
    member("operationName");
    json::writeString(out, parts.operationName);
  }
  if (!parts.variables.empty()) {
    member("variables");
    // Already JSON text, so it goes in as is; writeString would turn the object into a string.
    out += parts.variables;
  }
  if (!parts.hash.empty()) {
    member("extensions");
    out += extensionsOf(parts.hash);
  }
  out += "}\n";
  return out;
}

std::string ParametersOf(const Parts& parts) {
  std::string out;
  appendParameter(out, "query", parts.document);
  appendParameter(out, "documentId", parts.documentId);
  appendParameter(out, "operationName", parts.operationName);
  appendParameter(out, "variables", parts.variables);
  // Tested here because extensionsOf never returns empty text, which appendParameter would
  // otherwise drop.
  if (!parts.hash.empty()) appendParameter(out, "extensions", extensionsOf(parts.hash));
  return out;
}

}  // namespace nimbrel::graphql::internal

/*
 * Converts between an enum's integer values and their GraphQL names. The constructor stores the
 * type's encode and decode functions in the TypeInfo, and those lead back to this table's methods,
 * which search the entries in order.
 */
#include "nimbrel/graphql/enum.h"

#include <string>
#include <utility>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql::detail {

EnumTable::EnumTable(std::string_view name, std::vector<Entry> values,
                     Error (*decodeJson)(void*, std::string_view),
                     Error (*encodeJson)(const void*, std::string&))
    : entries(std::move(values)) {
  info.name = name;
  // Points at this very object, which is why the table cannot be copied.
  info.enumeration = this;
  info.scalar.decodeJson = decodeJson;
  info.scalar.encodeJson = encodeJson;
}

Error EnumTable::decode(std::string_view json, long long& value) const {
  auto [text, err] = ReadJSONString(json);
  if (err) return mismatch(json, info);
  const Entry* unknown = nullptr;
  for (const Entry& e : entries) {
    // Remembered rather than returned, since a later entry may still match the name exactly.
    if (e.takesUnknown) {
      unknown = &e;
    } else if (e.name == text) {
      value = e.value;
      return {};
    }
  }
  if (unknown == nullptr) {
    return Error("cannot decode JSON string " + std::string(json) + " into " +
                 std::string(info.name) + ": no value of " + std::string(info.name) +
                 " has that name");
  }
  value = unknown->value;
  return {};
}

Error EnumTable::encode(long long value, std::string& out) const {
  for (const Entry& e : entries) {
    // The value that takes unknown names is passed over and ends in the error below.
    if (e.value == value && !e.takesUnknown) {
      json::writeString(out, e.name);
      return {};
    }
  }
  return Error("cannot encode " + std::string(info.name) + " value " + std::to_string(value) +
               ": it has no GraphQL name");
}

}  // namespace nimbrel::graphql::detail

// JSON output: strings by the escaping rules of the wire format, and described values
// (records, optionals, lists, arrays, scalars) as compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql::jsonutil {

// Appends `s` as a JSON string, quotes included: \" and \\; \n, \r, \t; other characters
// below U+0020 as \u00xx (lowercase hex); U+2028 and U+2029 as \u2028 and \u2029; each
// byte that is not part of valid UTF-8 as \ufffd. With `escapeHTML`, <, > and & become
// \u003c, \u003e and \u0026.
void writeString(std::string& out, std::string_view s, bool escapeHTML = true);

// Appends the compact JSON of a value of type `type` at `value`: a record as an object of
// its fields in order (member name from the field's `json` tag entry, else the field
// name; "-" leaves the field out, ",omitempty" leaves out an empty value; an untagged
// embedded record's members stand among the enclosing record's), an absent optional as
// null, lists and arrays as arrays, scalars in their own JSON form. Fails when a value has
// no JSON form.
Error encodeValue(std::string& out, const TypeInfo& type, const void* value,
                  bool escapeHTML = true);

}  // namespace nimbrel::graphql::jsonutil

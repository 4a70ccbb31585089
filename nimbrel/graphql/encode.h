// Described values (records, optionals, lists, arrays, scalars) as compact JSON.
//
//   std::string out;
//   nimbrel::Error err = graphql::encodeValue(out, graphql::typeOf<Viewer>(), &viewer);
//
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// Appends the compact JSON of a value of type `type` at `value`: a record as an object of
// its fields in order (member name from the field's `json` tag entry, else the field
// name, or for an input record (NIMBREL_INPUT_RECORD) its name in a selection set; "-" leaves the
// field out, ",omitempty" leaves out an empty value; an untagged embedded record's members stand
// among the enclosing record's), an absent optional as null, lists and arrays as arrays, scalars in
// their own JSON form. Fails when a value has no JSON form.
NIMBREL_EXPORT Error encodeValue(std::string& out, const TypeInfo& type, const void* value,
                                 bool escapeHTML = true);

// Appends the JSON of a variable's value, as encodeValue does; fails also for a value of
// the language's integer types (int, long, ...) that does not fit the 32 bits of the Int
// they declare.
NIMBREL_EXPORT Error encodeVariable(std::string& out, const TypeInfo& type, const void* value);

// The member name under which encodeValue writes `field` of `record`; nullopt for a field
// it leaves out ("-"), and for an untagged embedded record, whose members it writes in its
// place.
NIMBREL_EXPORT std::optional<std::string> memberName(const TypeInfo& record,
                                                     const FieldInfo& field);

}  // namespace nimbrel::graphql

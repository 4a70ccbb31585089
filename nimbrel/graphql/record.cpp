// Record descriptions: the fields of a record settled once, with the index that finds the
// field a response key answers to. Above the descriptions and the index, which it joins.
#include <memory>
#include <string>
#include <utility>

#include "nimbrel/graphql/internal/jsonutil/keys.h"
#include "nimbrel/graphql/typeinfo.h"  // declares both

namespace nimbrel::graphql {

namespace detail {

RecordDescription::RecordDescription(std::string_view name, std::span<const FieldSpec> specs,
                                     void (*declared)(TypeInfo&)) {
  specs = specs.subspan(1);  // past the placeholder
  fields.reserve(specs.size());
  for (const FieldSpec& f : specs) {
    std::string tag;
    if (f.tag == FieldSpec::Tag::GraphQL) tag = graphqlTag(f.text);
    if (f.tag == FieldSpec::Tag::Whole) tag = f.text;
    fields.emplace_back(f.embedded ? f.type().name : f.name, std::move(tag), f.type, f.embedded,
                        f.address);
  }
  info = recordType(name, fields);
  declared(info);
}

}  // namespace detail

TypeInfo recordType(std::string_view name, std::span<const FieldInfo> fields) {
  TypeInfo info;
  info.kind = Kind::Record;
  info.name = name;
  info.fields = fields;
  info.keys = std::make_shared<const jsonutil::KeyIndex>(fields);
  return info;
}

}  // namespace nimbrel::graphql

// Record descriptions: the fields of a record settled once, with the index that finds the
// field a response key answers to. Above the descriptions and the index, which it joins.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/graphql/internal/keys.h"
#include "nimbrel/graphql/typeinfo.h"  // declares both

namespace nimbrel::graphql {

namespace detail {

namespace {

struct BuiltRecord {
  std::vector<FieldInfo> fields;
  TypeInfo info;
};

const TypeInfo& buildRecord(std::string_view name, std::span<const FieldSpec> specs,
                            void (*declared)(TypeInfo&), const char* file, unsigned line) {
  auto* built = new BuiltRecord;  // never deleted
  specs = specs.subspan(1);       // past the placeholder
  built->fields.reserve(specs.size());
  for (const FieldSpec& f : specs) {
    std::string tag;
    if (f.tag == FieldSpec::Tag::GraphQL) tag = graphqlTag(f.text);
    if (f.tag == FieldSpec::Tag::Whole) tag = f.text;
    built->fields.emplace_back(f.embedded ? f.type().name : f.name, std::move(tag), f.type,
                               f.embedded, f.address);
  }
  built->info = recordType(name, built->fields);
  built->info.file = file;
  built->info.line = line;
  declared(built->info);
  return built->info;
}

}  // namespace

RecordDescription::RecordDescription(std::string_view name, std::span<const FieldSpec> specs,
                                     void (*declared)(TypeInfo&), const char* file,
                                     unsigned line)
    : info(buildRecord(name, specs, declared, file, line)) {}

}  // namespace detail

TypeInfo recordType(std::string_view name, std::span<const FieldInfo> fields) {
  TypeInfo info;
  info.kind = Kind::Record;
  info.name = name;
  info.fields = fields;
  info.keys = std::make_shared<const internal::KeyIndex>(fields);
  return info;
}

}  // namespace nimbrel::graphql

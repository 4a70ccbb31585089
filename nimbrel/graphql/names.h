// The case rule that gives a field its GraphQL name from its declared name, where its tag
// gives none. The type descriptions settle every field's name with it once; the document
// builder (query.h) writes those names.
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

// The GraphQL field name of a declared name: split into words at case changes, initialisms
// ("ID", "URL", ...) recognised, then joined in lower camel case ("URLPath" -> "urlPath").
NIMBREL_EXPORT std::string lowerCamelName(std::string_view name);

}  // namespace nimbrel::graphql

// How response keys match names: equality under simple Unicode case folding.
#pragma once

#include <string_view>

namespace nimbrel::graphql::jsonutil {

// Whether a and b are equal once each character is replaced by its simple lower- or
// upper-case mapping ("Email" matches "eMAIL"); bytes that are not valid UTF-8 match only
// themselves.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace nimbrel::graphql::jsonutil

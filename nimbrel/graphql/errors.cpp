#include "nimbrel/graphql/errors.h"

#include <memory>
#include <utility>

namespace nimbrel::graphql {

Error asError(errors list) {
  if (list.empty()) return {};
  std::string first = list.front().Message.Message;
  return {ErrorKind::GraphQL, std::move(first), 0,
          std::make_shared<const ErrorList>(std::move(list))};
}

const errors* ErrorListOf(const Error& err) {
  const auto* list = dynamic_cast<const ErrorList*>(err.detail());
  return list != nullptr ? &list->entries() : nullptr;
}

}  // namespace nimbrel::graphql

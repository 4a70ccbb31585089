#include "nimbrel/graphql/errors.h"

#include <memory>
#include <utility>

namespace nimbrel::graphql {

namespace {

// What an error of kind HttpStatus carries: the response and the list its body held.
class StatusDetail final : public ErrorDetail {
 public:
  StatusDetail(ctxhttp::Response response, errors entries)
      : response_(std::move(response)), entries_(std::move(entries)) {}
  [[nodiscard]] const ctxhttp::Response& response() const noexcept { return response_; }
  [[nodiscard]] const errors& entries() const noexcept { return entries_; }

 private:
  ctxhttp::Response response_;
  errors entries_;
};

}  // namespace

Error asError(errors list) {
  if (list.empty()) return {};
  std::string first = list.front().Message.Message;
  return {ErrorKind::GraphQL, std::move(first), 0,
          std::make_shared<const ErrorList>(std::move(list))};
}

Error asStatusError(const ctxhttp::Response& response, errors list) {
  ctxhttp::Response kept{
      .statusCode = response.statusCode,
      .status = response.status,
      .header = response.header,
      .body = response.body.substr(0, kKeptBodyBytes),
      .bodyError = response.bodyError,
      .timings = response.timings,
  };
  return {ErrorKind::HttpStatus, "unexpected status: " + response.status, response.statusCode,
          std::make_shared<const StatusDetail>(std::move(kept), std::move(list))};
}

const errors* ErrorListOf(const Error& err) {
  if (const auto* list = dynamic_cast<const ErrorList*>(err.detail())) return &list->entries();
  const auto* status = dynamic_cast<const StatusDetail*>(err.detail());
  return status != nullptr && !status->entries().empty() ? &status->entries() : nullptr;
}

const ctxhttp::Response* ResponseOf(const Error& err) {
  const auto* status = dynamic_cast<const StatusDetail*>(err.detail());
  return status != nullptr ? &status->response() : nullptr;
}

}  // namespace nimbrel::graphql

#include "nimbrel/graphql/errors.h"

#include <memory>
#include <utility>

#include "nimbrel/graphql/chain.h"
#include "nimbrel/json/terminal.h"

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

// The status detail of `err`, also where the chain kept a refused attempt's error beneath
// the wait it adds (the error keeps the attempt's kind then).
const StatusDetail* statusDetailOf(const Error& err) {
  const ErrorDetail* detail = err.detail();
  if (const auto* call = dynamic_cast<const CallFailure*>(detail);
      call != nullptr && err.kind() == ErrorKind::HttpStatus) {
    detail = call->last().detail();
  }
  return dynamic_cast<const StatusDetail*>(detail);
}

}  // namespace

Error asError(errors list) {
  if (list.empty()) return {};
  std::string first = list.front().Message.Message;
  return {ErrorKind::GraphQL, std::move(first), 0,
          std::make_shared<const ErrorList>(std::move(list))};
}

Error asStatusError(const ctxhttp::Response& response, errors list) {
  std::string message = "unexpected status: " + response.status;
  // The server's reason, shown as any text from outside is: one line, cut to a length.
  if (!list.empty() && !list.front().Message.Message.empty()) {
    message += ": ";
    message += json::shownText(list.front().Message.Message);
  }
  return WithResponse(ErrorKind::HttpStatus, std::move(message), response, std::move(list));
}

Error WithResponse(ErrorKind kind, std::string message, const ctxhttp::Response& response,
                   errors list) {
  ctxhttp::Response kept{
      .statusCode = response.statusCode,
      .status = response.status,
      .header = response.header,
      .body = response.body.substr(0, kKeptBodyBytes),
      .bodyError = response.bodyError,
      .timings = response.timings,
  };
  return {kind, std::move(message), kind == ErrorKind::HttpStatus ? response.statusCode : 0,
          std::make_shared<const StatusDetail>(std::move(kept), std::move(list))};
}

const errors* ErrorListOf(const Error& err) {
  if (const auto* list = dynamic_cast<const ErrorList*>(err.detail())) return &list->entries();
  const StatusDetail* status = statusDetailOf(err);
  return status != nullptr && !status->entries().empty() ? &status->entries() : nullptr;
}

const ctxhttp::Response* ResponseOf(const Error& err) {
  const StatusDetail* status = statusDetailOf(err);
  return status != nullptr ? &status->response() : nullptr;
}

}  // namespace nimbrel::graphql

#include "nimbrel/graphql/payload.h"

#include <utility>

#include "nimbrel/graphql/response.h"

namespace nimbrel::graphql {

Error DecodePayload(std::string_view json, const TypedValue& record, ErrorShape shape) {
  response envelope;
  Error decoded;
  if (Error err = decodeResponse(json, envelope, record, decoded, shape)) {
    return err.withKind(ErrorKind::ResponseDecoding);
  }
  // A payload without data leaves the record as it was.
  if (decoded && !envelope.Data.empty()) return decoded.withKind(ErrorKind::ResponseDecoding);
  return asError(std::move(envelope.Errors));
}

}  // namespace nimbrel::graphql

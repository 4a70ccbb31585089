#include "nimbrel/graphql/payload.h"

#include <utility>

#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/response.h"

namespace nimbrel::graphql {

Error DecodePayload(std::string_view json, const TypedValue& record, ErrorShape shape) {
  response envelope;
  if (Error err = decodeResponse(json, envelope, shape)) {
    return err.withKind(ErrorKind::ResponseDecoding);
  }
  if (!envelope.Data.empty()) {
    if (Error err = jsonutil::UnmarshalGraphQL(envelope.Data, record)) {
      return err.withKind(ErrorKind::ResponseDecoding);
    }
  }
  return asError(std::move(envelope.Errors));
}

}  // namespace nimbrel::graphql

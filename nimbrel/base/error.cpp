/*
 * Maps each error kind to its enumerator's spelling through one switch, returning views of string
 * literals, which stay valid for the whole run.
 */
#include "nimbrel/base/error.h"

namespace nimbrel {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Ok:
      return "Ok";
    case ErrorKind::Canceled:
      return "Canceled";
    case ErrorKind::DeadlineExceeded:
      return "DeadlineExceeded";
    case ErrorKind::Transport:
      return "Transport";
    case ErrorKind::HttpStatus:
      return "HttpStatus";
    case ErrorKind::GraphQL:
      return "GraphQL";
    case ErrorKind::ResponseDecoding:
      return "ResponseDecoding";
    case ErrorKind::RequestEncoding:
      return "RequestEncoding";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    // Leaves the switch for the final return, which also catches values outside the enumeration: a
    // cast 99 yields "Unknown".
    case ErrorKind::Unknown:
      break;
  }
  return "Unknown";
}

}  // namespace nimbrel

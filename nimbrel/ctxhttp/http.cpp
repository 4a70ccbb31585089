/*
 * Stores header fields in order with lookup that ignores case, supplies the default behaviour of
 * transports, and layers request editing over them. A request goes from HttpClient, which applies
 * its editor if it has one, to a transport; a ForwardingTransport applies its own edit and passes
 * the request inward, so outer edits run first. Sends that take a const request edit a copy, while
 * those on a driver own their request and edit it in place. The base Transport answers driver
 * calls with an InvalidArgument error delivered through the driver.
 */
#include "nimbrel/ctxhttp/http.h"

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/internal/driver_core.h"
#include "nimbrel/ctxhttp/stream.h"
#include "nimbrel/ctxhttp/websocket.h"

namespace nimbrel::ctxhttp {

namespace {

// Up to this many fields a search one by one is cheaper than keeping an index.
constexpr std::size_t kIndexFrom = 16;
// Room made with the first field: a usual response has a handful, and would otherwise grow
// the list two or three times.
constexpr std::size_t kUsualFields = 8;

}  // namespace

std::size_t Header::FoldedHash::operator()(const std::string& name) const noexcept {
  std::size_t h = 14695981039346656037ULL;  // FNV-1a over the lower-cased name
  for (char c : name) {
    // Folding here keeps the hash in step with FoldedEqual: "ETag" and "etag" compare equal, so
    // they must hash alike or the index would miss one. The cast stops a negative char from
    // spreading its sign over the high bits.
    h ^= static_cast<unsigned char>(asciiLower(c));
    h *= 1099511628211ULL;
  }
  return h;
}

bool Header::FoldedEqual::operator()(const std::string& a, const std::string& b) const noexcept {
  return asciiEqualFold(a, b);
}

// The index maps names to positions rather than addresses, so a plain copy of it fits the copied
// list.
Header::Header(const Header& other)
    : fields_(other.fields_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Header& Header::operator=(const Header& other) {
  // The copy is finished before it replaces anything, so an exception while copying leaves the old
  // fields as they were.
  if (this != &other) *this = Header(other);
  return *this;
}

// Returns the field's position, or fields_.size() when there is none; callers must compare before
// using it.
std::size_t Header::Find(std::string_view name) const {
  if (index_) {
    auto it = index_->find(std::string(name));
    return it == index_->end() ? fields_.size() : it->second;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (asciiEqualFold(fields_[i].first, name)) return i;
  }
  return fields_.size();
}

void Header::Set(std::string name, std::string value) {
  if (std::size_t i = Find(name); i < fields_.size()) {
    if (index_) {
      // Must come before the assignment below, which overwrites the old spelling needed for the
      // erase and moves from the name. The position stays the same, so no other entry changes.
      index_->erase(fields_[i].first);
      index_->emplace(name, i);
    }
    fields_[i] = {std::move(name), std::move(value)};
    return;
  }
  Append(std::move(name), std::move(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  if (std::size_t i = Find(name); i < fields_.size()) {
    // Joining repeated fields keeps one entry per name, which the index relies on: adding "a" and
    // then "b" gives "a, b" under the spelling that came first.
    fields_[i].second += ", ";
    fields_[i].second += value;
    return;
  }
  Append(std::string(name), std::string(value));
}

// The caller must have found the name absent; a duplicate added here would be hidden behind the
// first one in every lookup.
void Header::Append(std::string name, std::string value) {
  if (fields_.empty()) fields_.reserve(kUsualFields);
  fields_.emplace_back(std::move(name), std::move(value));
  if (index_) {
    // Reads the name back from the list because the parameter has been moved from.
    index_->emplace(fields_.back().first, fields_.size() - 1);
  } else if (fields_.size() > kIndexFrom) {
    // Reached first by the 17th field, when all the earlier ones have to be entered too; after
    // that each append adds just its own.
    index_ = std::make_unique<Index>();
    for (std::size_t i = 0; i < fields_.size(); ++i) index_->emplace(fields_[i].first, i);
  }
}

// The pointer leads into the list, so a later Append or Del can leave it dangling; null means
// absent, while an empty value gives a pointer to an empty string.
const std::string* Header::Get(std::string_view name) const {
  std::size_t i = Find(name);
  return i < fields_.size() ? &fields_[i].second : nullptr;
}

void Header::Del(std::string_view name) {
  std::size_t i = Find(name);
  if (i == fields_.size()) return;
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
  if (!index_) return;
  // Going from 17 fields to 16 drops the index, and lookups search one by one again.
  if (fields_.size() <= kIndexFrom) {
    index_.reset();
    return;
  }
  // Each field behind the removed one has moved down a place, so the stored positions are rebuilt.
  index_->clear();
  for (std::size_t j = 0; j < fields_.size(); ++j) index_->emplace(fields_[j].first, j);
}

std::vector<Result<Response>> Transport::RoundTripAll(std::span<const Request> requests) {
  std::vector<Result<Response>> results;
  results.reserve(requests.size());
  // One request ends before the next is sent, so the batch takes the sum of their times unless a
  // transport overrides this.
  for (const Request& request : requests) results.push_back(RoundTrip(request));
  return results;
}

void Transport::Begin(Driver& driver, Request request, Completion done) {
  auto job = std::make_shared<internal::Job>(std::move(request), std::move(done));
  // Set before Submit, so the completion gets this error by the usual route and the caller needs
  // no separate failure path.
  job->result.error = {ErrorKind::InvalidArgument, "this transport cannot send on a driver"};
  internal::DriverAccess::Core(driver).Submit(std::move(job));
}

// The parameters are the interface's, taken by value for the transports that keep them.
void Transport::Stream(Driver& driver,
                       Request /*request*/,   // NOLINT(performance-unnecessary-value-param)
                       std::string /*body*/,  // NOLINT(performance-unnecessary-value-param)
                       std::shared_ptr<StreamHandler> handler, StreamOptions /*options*/) {
  driver.Post([handler = std::move(handler)] {
    handler->OnEnd({ErrorKind::InvalidArgument, "this transport cannot stream"});
  });
}

void Transport::OpenWebSocket(Driver& driver,
                              Request /*request*/,  // NOLINT(performance-unnecessary-value-param)
                              std::shared_ptr<WebSocketHandler> handler,
                              // NOLINTNEXTLINE(performance-unnecessary-value-param)
                              WebSocketOptions /*options*/) {
  driver.Post([handler = std::move(handler)] {
    handler->OnEnd({ErrorKind::InvalidArgument, "this transport cannot open a WebSocket"});
  });
}

ForwardingTransport::ForwardingTransport(std::shared_ptr<Transport> inner)
    : inner_(std::move(inner)) {}

void ForwardingTransport::Edit(Request& /*request*/) const {}

Result<Response> ForwardingTransport::RoundTrip(const Request& request) {
  Request copy = request;
  Edit(copy);
  return inner_->RoundTrip(copy);
}

std::vector<Result<Response>> ForwardingTransport::RoundTripAll(std::span<const Request> requests) {
  std::vector<Request> copies(requests.begin(), requests.end());
  // The whole batch is edited before any of it is sent, then handed on in one call so that the
  // inner transport can still run it together.
  for (Request& copy : copies) Edit(copy);
  return inner_->RoundTripAll(copies);
}

void ForwardingTransport::Begin(Driver& driver, Request request, Completion done) {
  Edit(request);
  inner_->Begin(driver, std::move(request), std::move(done));
}

void ForwardingTransport::Stream(Driver& driver, Request request, std::string body,
                                 std::shared_ptr<StreamHandler> handler, StreamOptions options) {
  Edit(request);
  inner_->Stream(driver, std::move(request), std::move(body), std::move(handler), options);
}

void ForwardingTransport::OpenWebSocket(Driver& driver, Request request,
                                        std::shared_ptr<WebSocketHandler> handler,
                                        WebSocketOptions options) {
  Edit(request);
  inner_->OpenWebSocket(driver, std::move(request), std::move(handler), std::move(options));
}

// A null transport is replaced here, which lets the sending methods use transport_ without a
// check.
HttpClient::HttpClient(std::shared_ptr<Transport> transport, RequestEditor edit)
    : transport_(transport ? std::move(transport) : BareTransport()), edit_(std::move(edit)) {}

Result<Response> HttpClient::Send(const Request& request) const {
  // With no editor the caller's request goes through directly, which saves copying it.
  if (!edit_) return transport_->RoundTrip(request);
  Request copy = request;
  edit_(copy);
  return transport_->RoundTrip(copy);
}

std::vector<Result<Response>> HttpClient::SendAll(std::span<const Request> requests) const {
  if (!edit_) return transport_->RoundTripAll(requests);
  std::vector<Request> copies(requests.begin(), requests.end());
  for (Request& copy : copies) edit_(copy);
  return transport_->RoundTripAll(copies);
}

void HttpClient::Begin(Driver& driver, Request request, Completion done) const {
  if (edit_) edit_(request);
  transport_->Begin(driver, std::move(request), std::move(done));
}

void HttpClient::Stream(Driver& driver, Request request, std::string body,
                        std::shared_ptr<StreamHandler> handler, StreamOptions options) const {
  if (edit_) edit_(request);
  transport_->Stream(driver, std::move(request), std::move(body), std::move(handler), options);
}

void HttpClient::OpenWebSocket(Driver& driver, Request request,
                               std::shared_ptr<WebSocketHandler> handler,
                               WebSocketOptions options) const {
  if (edit_) edit_(request);
  transport_->OpenWebSocket(driver, std::move(request), std::move(handler), std::move(options));
}

namespace {

// A client's editor over the client's transport; keeps the client, and so what the editor
// refers to, alive.
class ClientAsTransport final : public ForwardingTransport {
 public:
  ClientAsTransport(std::shared_ptr<Transport> transport, std::shared_ptr<const HttpClient> client,
                    const RequestEditor& edit)
      : ForwardingTransport(std::move(transport)), client_(std::move(client)), edit_(edit) {}

 protected:
  // Runs ahead of any edit by the transport beneath, the same order as when sending through the
  // client itself.
  void Edit(Request& request) const override {
    if (edit_) edit_(request);
  }

 private:
  std::shared_ptr<const HttpClient> client_;
  const RequestEditor& edit_;  // the client's own
};

}  // namespace

// Needs a non-null client, which is dereferenced at once.
std::shared_ptr<Transport> ClientTransport(std::shared_ptr<const HttpClient> client) {
  std::shared_ptr<Transport> transport = client->transport_;
  // Both members are read before the client is moved from, since the order in which arguments are
  // evaluated is not fixed. The reference stays valid after the move: it points into the client
  // object, which the new transport keeps alive.
  const RequestEditor& edit = client->edit_;
  return std::make_shared<ClientAsTransport>(std::move(transport), std::move(client), edit);
}

// Neither is ever destroyed: threads may still be exchanging through them while the
// process exits.
std::shared_ptr<Transport> BareTransport() {
  // Callers get copies of one shared pointer, so they all send through the same transport and
  // whatever connections it keeps.
  static const auto* const transport = new std::shared_ptr<Transport>(NewTransport({}));
  return *transport;
}

const HttpClient& BareClient() {
  static const auto* const client = new HttpClient(BareTransport());
  return *client;
}

}  // namespace nimbrel::ctxhttp

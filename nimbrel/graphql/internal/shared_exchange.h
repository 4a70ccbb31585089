// Identical queries sharing one exchange (Client::ShareQueries): the calls whose requests are the
// same, byte for byte and field for field, while one of them is under way share its exchange.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::graphql::internal {

class Flight;

// Takes an answer of a flight, once, on any thread.
using Deliver = std::function<void(Result<ctxhttp::Response>)>;

// A call's place in a flight: the sender's, whose attempts the flight carries, or a
// joiner's, which gets the answer of the flight's last attempt. Empty for a call that has
// sent nothing yet, or that goes alone.
class Seat {
 public:
  Seat() = default;
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() { Leave(); }

  bool sends() const { return flight_ && sends_; }
  bool joined() const { return flight_ && !sends_; }
  // The call is over, or no longer waits. The sender's leaving gives the joiners the answer
  // of its last attempt, at once or when the one under way ends; the exchange under way
  // stops once nobody waits for it. Nothing is delivered to the seat after it left.
  void Leave();

 private:
  friend class Flights;
  std::shared_ptr<Flight> flight_;
  bool sends_ = false;
  std::uint64_t joiner_ = 0;
};

// The flights of a client and its copies.
class Flights : public std::enable_shared_from_this<Flights> {
 public:
  // Sends `request` on `driver` through `http` for the call at `seat`: another attempt of
  // the seat's flight, or for a call that has none, the first attempt of a new flight, or
  // else a seat in the flight already under way with the same request. The exchange runs
  // under a context of the flight's own: a waiter's context ends only its own wait. `done`
  // gets the attempt's answer, or a joiner the flight's last, unless the seat left first.
  // An `early` joiner takes the answer of the attempt under way, or the last at once when
  // none is: a batch waits for every answer at once, and the sender may be its member.
  void Send(Seat& seat, ctxhttp::Driver& driver, std::shared_ptr<const ctxhttp::HttpClient> http,
            ctxhttp::Request request, Deliver done, bool early = false);

 private:
  friend class Flight;
  void Drop(const std::string& key, const Flight* flight);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flying_;
};

// An answer awaited by a blocking caller.
class Awaited {
 public:
  // What hands the answer here, unless `ctx` has ended by then.
  Deliver deliver(const Context& ctx);
  // The answer, or the context's error once `ctx` ends first, having left `seat`.
  Result<ctxhttp::Response> Wait(const Context& ctx, Seat& seat);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<ctxhttp::Response>> got;
    bool canceled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Hands `done` the answer delivered by what `start` is given, or the context's error (a
// Canceled one when the driver shuts down first), on the thread that turns `driver`, once;
// `seat` is left when the answer does not come first.
void AwaitOn(ctxhttp::Driver& driver, const Context& ctx, Seat& seat,
             const std::function<void(Deliver)>& start, ctxhttp::Completion done);

}  // namespace nimbrel::graphql::internal

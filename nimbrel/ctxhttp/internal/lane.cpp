/*
 * Runs a batch of configured exchanges on one multi handle, on the calling thread. Drive starts
 * those that FirstContacts does not hold, then repeats one round: let libcurl work, collect
 * finished hops, release held exchanges, end those whose context is done, and poll briefly.
 * `running` lists what was started and has not ended, and both the loop's end and the state of a
 * first exchange are read from it.
 */
#include "nimbrel/ctxhttp/internal/lane.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "nimbrel/base/context.h"

namespace nimbrel::ctxhttp::internal {

namespace {

// How long one wait for socket activity lasts before the contexts are looked at again.
constexpr std::chrono::milliseconds kPollInterval{10};

thread_local HeldLanes heldLanes;

}  // namespace

HeldLanes& ThisThreadLanes() { return heldLanes; }

void Drive(Lane& lane, std::span<Exchange* const> exchanges) {
  CURLM* multi = lane.multi.get();
  std::vector<Exchange*>& running = lane.running;
  running.clear();
  CURLMcode mc = CURLM_OK;
  auto start = [&](Exchange* x) {
    x->Join(lane.goaways);
    if (mc == CURLM_OK) mc = curl_multi_add_handle(multi, x->handle());
    if (mc == CURLM_OK) running.push_back(x);
  };
  using State = decltype(lane.firsts)::State;
  // Looks in `running` before asking the exchange itself: one that has left the list has ended,
  // whatever it had shown, and those behind it need not wait.
  auto stateOf = [&](Exchange* first) {
    if (std::find(running.begin(), running.end(), first) == running.end()) return State::kEnded;
    return first->Told() ? State::kTold : first->SentOnHttp2() ? State::kOnHttp2 : State::kWaiting;
  };
  for (Exchange* x : exchanges) {
    Exchange* held = x;
    if (!lane.firsts.Hold(x->url(), x, held)) start(x);
  }
  auto stop = [&](Exchange* x) {
    curl_multi_remove_handle(multi, x->handle());
    std::erase(running, x);
  };
  while (mc == CURLM_OK && !running.empty()) {
    int active = 0;
    mc = curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* msg = mc == CURLM_OK ? curl_multi_info_read(multi, &queued) : nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user);
      Exchange* x = static_cast<Easy*>(user)->exchange;
      // Copied out first, because removing the handle invalidates `msg`. The handle must be out
      // before Collect may configure its next hop, since adding it again is what starts that
      // transfer.
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, x->handle());
      if (x->Collect(code)) {
        mc = curl_multi_add_handle(multi, x->handle());
      } else {
        std::erase(running, x);
      }
    }
    lane.firsts.Release(stateOf, start);
    std::optional<Context::Clock::time_point> deadline;
    auto nearer = [&](const Exchange* x) {
      if (auto d = x->ctx().Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
    };
    lane.firsts.EraseIf([&](Exchange* x) {
      if (!x->ctx().Done()) {
        nearer(x);
        return false;
      }
      x->Abandon();
      return true;
    });
    // Backwards, because stop() erases from `running`: only entries already looked at shift.
    for (std::size_t i = running.size(); i-- > 0;) {
      Exchange* x = running[i];
      if (x->ctx().Done()) {
        stop(x);
        x->Abandon();
      } else {
        nearer(x);
      }
    }
    lane.firsts.Release(stateOf, start);  // a first exchange abandoned
    if (mc != CURLM_OK || running.empty()) break;
    auto wait = kPollInterval;
    if (deadline) {
      // Rounded up, then kept within 1 to 10 ms: 3.2 ms left waits 4, 25 ms waits 10, and a
      // deadline already past waits 1.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), kPollInterval);
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (mc != CURLM_OK) {
    const Error broken(ErrorKind::Transport, curl_multi_strerror(mc));
    // Walks a copy, since stop() erases from `running`.
    for (Exchange* x : std::vector<Exchange*>(running)) {
      stop(x);
      x->Break(broken);
    }
    for (Exchange* x : lane.firsts.TakeAll()) x->Break(broken);
  }
}

}  // namespace nimbrel::ctxhttp::internal

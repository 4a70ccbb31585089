// Exchanges to an https origin whose connections a multi handle has not seen yet wait behind
// the first one until it has shown its connection (Exchange::Told). Until a new connection has told
// its protocol and the server's bound of streams, libcurl assumes 100 streams on it and opens a
// connection for each exchange that starts past them: hundreds for a burst. Internal to ctxhttp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/internal/origin.h"

namespace nimbrel::ctxhttp::internal {

// `First` finds a first exchange again; `Held` is what waits behind it.
template <typename First, typename Held>
class FirstContacts {
 public:
  // How a first exchange stands. kOnHttp2: its request went out on an HTTP/2 connection
  // whose bound of streams may not have come yet, so only as many follow as libcurl assumes
  // there; kTold: it showed its connection (Exchange::Told).
  enum class State { kWaiting, kOnHttp2, kTold, kEnded };

  // Either keeps `held`, an exchange to `url`, behind the first exchange to its origin and
  // returns true, or returns false: it starts now, and is that origin's first when it has
  // none (`first` finds it again).
  bool Hold(std::string_view url, const First& first, Held& held) {
    if (!IsHttps(url)) return false;
    std::string origin = OriginText(url);
    if (told_.contains(origin)) return false;
    auto [it, fresh] = waits_.try_emplace(std::move(origin), Wait{first, {}, 1});
    if (fresh) return false;
    it->second.held.push_back(std::move(held));
    return true;
  }

  // Hands `start` the exchanges held behind a first one that `state(first)` no longer says
  // is waiting: all of them, or on HTTP/2 as many as libcurl assumes the connection takes.
  template <typename StateOf, typename Start>
  void Release(StateOf state, Start start) {
    for (auto it = waits_.begin(); it != waits_.end();) {
      Wait& wait = it->second;
      const State s = state(wait.first);
      if (s == State::kWaiting || (s == State::kOnHttp2 && wait.started >= kAssumedStreams)) {
        ++it;
        continue;
      }
      std::vector<Held> held;
      if (s == State::kOnHttp2) {
        const std::size_t n = std::min(wait.held.size(), kAssumedStreams - wait.started);
        held.assign(std::make_move_iterator(wait.held.begin()),
                    std::make_move_iterator(wait.held.begin() + static_cast<std::ptrdiff_t>(n)));
        wait.held.erase(wait.held.begin(), wait.held.begin() + static_cast<std::ptrdiff_t>(n));
        wait.started += n;
        ++it;
      } else {
        if (s == State::kTold) told_.insert(it->first);
        held = std::move(wait.held);
        it = waits_.erase(it);
      }
      for (Held& h : held) start(std::move(h));
    }
  }

  // Takes out `held`, an exchange to `url` that no longer waits.
  void Drop(std::string_view url, const Held& held) {
    auto it = waits_.find(OriginText(url));
    if (it != waits_.end()) std::erase(it->second.held, held);
  }

  // Takes out each held exchange for which `fn` returns true.
  template <typename Fn>
  void EraseIf(Fn fn) {
    for (auto& [origin, wait] : waits_) std::erase_if(wait.held, fn);
  }

  // Takes out every held exchange.
  std::vector<Held> TakeAll() {
    std::vector<Held> all;
    for (auto& [origin, wait] : waits_) {
      for (Held& h : wait.held) all.push_back(std::move(h));
    }
    waits_.clear();
    return all;
  }

 private:
  // libcurl's streams on a new HTTP/2 connection until the server's settings come.
  static constexpr std::size_t kAssumedStreams = 100;
  struct Wait {
    First first;
    std::vector<Held> held;
    std::size_t started;  // the first one and those released with it
  };
  std::unordered_map<std::string, Wait> waits_;  // by origin (OriginText)
  std::unordered_set<std::string> told_;         // origins
};

}  // namespace nimbrel::ctxhttp::internal

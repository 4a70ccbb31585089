// A lane: one multi handle and the easy handles that ran on it, held by one thread at a
// time, and the loop that drives exchanges on it. Internal to ctxhttp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/exchange.h"
#include "nimbrel/ctxhttp/internal/first_contacts.h"
#include "nimbrel/ctxhttp/internal/fork.h"
#include "nimbrel/ctxhttp/internal/send_account.h"

namespace nimbrel::ctxhttp::internal {

// A multi handle, which owns a connection cache, and the easy handles that ran on it.
struct Lane {
  MultiHandle multi;
  std::vector<std::unique_ptr<Easy>> easies;
  std::vector<Exchange*> running;              // Drive's, kept for its room
  GoawayBook goaways;                          // of the multi handle's connections
  FirstContacts<Exchange*, Exchange*> firsts;  // Drive's
  // Connections the cache keeps: libcurl's default follows the handles in the multi
  // handle, and would close a batch's connections as its members end one by one.
  long cachedConnections = 0;
};

// Every lane of one transport in one process. The threads that hold them refer to it
// weakly, so that a thread that ends closes its lane while the table lives, and leaves it
// alone once the table has gone with every lane in it.
struct LaneTable {
  std::mutex mutex;
  std::vector<std::unique_ptr<Lane>> lanes;
};

// The lanes the calling thread holds, one for each transport it used, found by the
// transport's serial number: an address could be a later transport's.
class HeldLanes {
 public:
  HeldLanes() = default;
  HeldLanes(const HeldLanes&) = delete;
  HeldLanes& operator=(const HeldLanes&) = delete;
  // Closes the lanes of tables that still live. In a forked child those the parent made are
  // left alone, with their table's lock, which another of the parent's threads may have held.
  ~HeldLanes() {
    for (const Held& held : held_) {
      if (held.generation != ForkGeneration()) continue;
      if (std::shared_ptr<LaneTable> table = held.table.lock()) Close(*table, held.lane);
    }
  }

  [[nodiscard]] Lane* Find(std::uint64_t transport) const {
    for (const Held& held : held_) {
      if (held.transport == transport) return held.lane;
    }
    return nullptr;
  }

  void Add(std::uint64_t transport, const std::shared_ptr<LaneTable>& table, Lane* lane) {
    std::erase_if(held_, [](const Held& held) { return held.table.expired(); });
    held_.push_back({transport, ForkGeneration(), table, lane});
  }

 private:
  struct Held {
    std::uint64_t transport;
    std::uint64_t generation;  // the process's when the lane was made
    std::weak_ptr<LaneTable> table;
    Lane* lane;
  };

  static void Close(LaneTable& table, const Lane* lane) {
    std::lock_guard lock(table.mutex);
    std::erase_if(table.lanes, [&](const auto& l) { return l.get() == lane; });
  }

  std::vector<Held> held_;
};

// The lanes of the calling thread.
HeldLanes& ThisThreadLanes();

// Runs `exchanges`, each already configured, on `lane` until every one has its result,
// looking at each one's context between short waits.
void Drive(Lane& lane, std::span<Exchange* const> exchanges);

}  // namespace nimbrel::ctxhttp::internal

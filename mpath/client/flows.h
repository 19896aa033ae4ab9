// Per-relay flow table: which local SOCKS association last sent to a destination, so that the
// relay's Data from that destination finds its way back. Entries refer to associations weakly:
// an ended association leaves entries that lead nowhere until a sweep removes them.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "mpath/client/constants.h"
#include "mpath/client/stats.h"
#include "mpath/proto/wire.h"

namespace mpath::client {

template <class Association>
class BasicFlowTable {
 public:
  struct FlowEntry {
    std::weak_ptr<Association> association;
    Instant last_used;
  };

  // Records a send to `dest`. A full table makes room first: it sweeps entries whose
  // association has ended or that have been idle for FLOW_IDLE, and when that frees nothing
  // it drops the least recently used entry. A known destination never evicts anything.
  void record(const proto::SocketAddr& dest, std::weak_ptr<Association> association, Instant now) {
    if (entries_.size() >= FLOW_LIMIT && !entries_.contains(dest)) make_room(now);
    FlowEntry& e = entries_[dest];
    e.association = std::move(association);
    e.last_used = now;
  }

  // The association behind `dest`, when it still exists.
  std::shared_ptr<Association> find(const proto::SocketAddr& dest) const {
    auto it = entries_.find(dest);
    return it == entries_.end() ? nullptr : it->second.association.lock();
  }

  bool contains(const proto::SocketAddr& dest) const { return entries_.contains(dest); }
  std::size_t size() const { return entries_.size(); }

 private:
  void make_room(Instant now) {
    std::erase_if(entries_, [now](const auto& kv) {
      return kv.second.association.expired() || at_least(now, kv.second.last_used, FLOW_IDLE);
    });
    if (entries_.size() < FLOW_LIMIT) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    entries_.erase(oldest);
  }

  std::unordered_map<proto::SocketAddr, FlowEntry, proto::SocketAddrHash> entries_;
};

}  // namespace mpath::client

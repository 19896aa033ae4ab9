// What a relay session has to send, gathered between two flushes by its loop: the session
// writes it, the loop sends it and empties it. No socket in here: a path is named by its slot
// in the session's paths, which the loop's list of path sockets mirrors slot for slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "mpath/client/constants.h"
#include "mpath/client/datagram_batch.h"
#include "mpath/client/reply_sink.h"

namespace mpath::client {

// A sealed Data message: its header and payload, the packet header and the tag.
inline constexpr std::size_t SEALED_SLOT = ASSOCIATION_BUFFER + 64;

struct Outbox {
  // An Accept releases up to PENDING_LIMIT queued messages at once; every other event adds at
  // most one datagram to a batch. The loop flushes once a batch holds DATAGRAM_BATCH (full()),
  // so the sealed batch has room for an Accept on top of that.
  Outbox()
      : sealed(DATAGRAM_BATCH + PENDING_LIMIT, SEALED_SLOT),
        replies(DATAGRAM_BATCH, RECEIVE_BUFFER),
        reply_to(DATAGRAM_BATCH) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A hello or a Ping: for every path (no slot) or for the path in one slot.
  struct PathDatagram {
    std::optional<std::size_t> slot;
    base::Bytes bytes;
  };
  std::vector<PathDatagram> control;
  // DataPackets, each sealed once and sent as it is on every path.
  DatagramBatch sealed;
  // Replies to local clients (with their addresses), and the way back of each.
  DatagramBatch replies;
  std::vector<std::shared_ptr<ReplySink>> reply_to;
  // Indexes of the paths a tick found dead: the loop builds their successors.
  std::vector<std::uint8_t> dead_paths;

  // Flush before the next event.
  bool full() const { return sealed.size() >= DATAGRAM_BATCH || replies.size() >= DATAGRAM_BATCH; }
  bool empty() const { return control.empty() && sealed.empty() && replies.empty() && dead_paths.empty(); }
};

}  // namespace mpath::client

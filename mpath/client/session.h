// A relay session as a state machine: its SessionState, its flow table and the relay's cookie,
// changed only by the events below, each given the instant at which it happens. It owns no
// socket and keeps no time of its own: what it sends waits in outbox() until its loop flushes
// it, and a path it finds dead is asked for there too. (The one clock it reads is the wall
// clock, for the time stamp of a restarted session's hello.)
//
// One thread owns a session (its SessionLoop), so nothing here takes a lock except for the
// relay's RelayStats, which the launcher reads from its own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "mpath/client/flows.h"
#include "mpath/client/outbox.h"
#include "mpath/client/relay.h"
#include "mpath/client/reply_sink.h"
#include "mpath/client/session_state.h"
#include "mpath/proto/message.h"

namespace mpath::client {

using FlowTable = BasicFlowTable<ReplySink>;

// A fresh state for the relay: new session id, ephemeral key, keys and hello plaintext (time
// stamped by the wall clock, as the relay expects).
base::Result<SessionState> new_session_state(const RelayRecord& record, base::ByteView token);

base::Bytes seal_hello(const SessionState& state, const proto::Cookie& cookie);

// rtt_ms after one more round-trip sample: the sample itself at first, then 0.8 old + 0.2 new.
float smoothed_rtt(std::optional<float> rtt_ms, float sample);

class RelaySession {
 public:
  // Around a first state from new_session_state; Ping times count from `created`. `token` is
  // kept for restarts.
  RelaySession(std::shared_ptr<RelayRecord> record, base::Bytes token, SessionState first, Instant created);
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // A path made at `now` (the start's paths); gives its index.
  std::uint8_t add_path(Instant now);
  // The loop has built a successor for the dead path `dead_index`, made at `now`: it takes that
  // path's slot and the next index, and while handshaking its own hello (in the outbox). Gives
  // the slot, or none when no path has that index.
  std::optional<std::size_t> replace_path(Instant now, std::uint8_t dead_index);

  // session_task's timer: restarts after a refusal's back-off or after silence, hellos while
  // handshaking, a Ping per live path once a second, and the dead paths (in the outbox).
  void tick(Instant now);
  // A datagram from the relay on the path with `index`: a CookiePacket (24 bytes) or a
  // DataPacket, whose Data goes to the local client that last sent to its source.
  void on_path_datagram(Instant now, std::uint8_t index, base::ByteView datagram);
  // A SOCKS UDP datagram from the client of an association, its source already judged: it
  // becomes a Data message to its destination, and `from` the way back from there.
  void on_client_datagram(Instant now, const std::shared_ptr<ReplySink>& from, base::ByteView datagram);

  // The one way out for an encoded message: sealed once for every path, queued before Accept
  // (at most PENDING_LIMIT), dropped while refused.
  void session_send(base::ByteView message);

  Outbox& outbox() { return outbox_; }
  const Outbox& outbox() const { return outbox_; }
  const SessionState& state() const { return state_; }
  // All zero until a CookiePacket sets it; kept across restarts.
  const proto::Cookie& cookie() const { return cookie_; }
  const FlowTable& flows() const { return flows_; }
  const RelayRecord& record() const { return *record_; }
  Instant created() const { return created_; }

 private:
  // What an accepted message changed in the state, for the statistics.
  struct Effects {
    bool established = false;  // the Accept that establishes the session
    std::uint64_t down_step = 0;
    std::uint64_t up_received_inc = 0;
    std::uint64_t up_expected_inc = 0;
  };

  void on_cookie(Instant now, base::ByteView datagram);
  Effects apply_to_state(Instant now, const proto::Message& message);
  void apply_to_stats(Instant now, const proto::Message& message, const Effects& effects);
  // Records the flow and submits a Data message for `dest`.
  void flow_send(Instant now, const std::shared_ptr<ReplySink>& from, const proto::SocketAddr& dest,
                 base::ByteView payload);
  // Hands a relay's Data to the client that last sent to its source, behind a SOCKS UDP header;
  // dropped when there is none or it has not heard from its client yet.
  void deliver_data(const proto::Data& data);

  std::shared_ptr<RelayRecord> record_;
  base::Bytes token_;
  SessionState state_;
  Instant created_;
  proto::Cookie cookie_{};
  FlowTable flows_;
  Outbox outbox_;
  base::Bytes plain_;    // an opened DataPacket; a delivered payload points into it
  base::Bytes message_;  // a Data message being encoded
};

}  // namespace mpath::client

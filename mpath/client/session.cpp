/*
 * Runs a relay session's events as calls on shared state. Ticks go through decide_tick and
 * apply_tick, then queue hellos, Pings and dead path indexes. A path datagram is opened, decoded
 * and marked live, then checked for replay, and only then changes the state and after that the
 * statistics. A client datagram becomes a Data message through flow_send into session_send, which
 * queues it before Accept or seals it into the outbox. RelayStats are touched only inside short
 * blocks under the record's lock.
 */
#include "mpath/client/session.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "mpath/client/constants.h"
#include "mpath/client/session_tick.h"
#include "mpath/client/socks_wire.h"

namespace mpath::client {

using base::ByteView;
using base::Bytes;

namespace {

// A `from` later than `now` gives 0 rather than a huge unsigned value from the negative count.
std::uint64_t micros_since(Instant from, Instant now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - from).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

base::Result<SessionState> new_session_state(const RelayRecord& record, ByteView token) {
  auto secrets = proto::new_session_secrets(record.server_key, token,
                                            proto::hello_timestamp(std::chrono::system_clock::now()),
                                            proto::os_random());
  if (!secrets) return base::error("could not create session keys (random source or relay key failed)");
  return fresh_session_state(std::move(*secrets));
}

Bytes seal_hello(const SessionState& state, const proto::Cookie& cookie) {
  return proto::seal_hello(state.client_eph_x, state.keys.hello_key, state.hello_plaintext, cookie);
}

// Example: an old rtt of 100 ms and a sample of 50 ms give 0.8 × 100 + 0.2 × 50 = 90 ms.
float smoothed_rtt(std::optional<float> rtt_ms, float sample) {
  // Two products, not 1 - RTT_KEEP: that differs from 0.2 in the last bit.
  return rtt_ms ? RTT_KEEP * *rtt_ms + RTT_NEW * sample : sample;
}

RelaySession::RelaySession(std::shared_ptr<RelayRecord> record, Bytes token, SessionState first, Instant created)
    : record_(std::move(record)), token_(std::move(token)), state_(std::move(first)), created_(created) {
  // Reserved up front so that opening and encoding most datagrams reuse these buffers without
  // reallocating.
  plain_.reserve(RECEIVE_BUFFER);
  message_.reserve(ASSOCIATION_BUFFER);
}

// ---- paths and the timer ----------------------------------------------------------------------

std::uint8_t RelaySession::add_path(Instant now) {
  PathEntry p;
  p.created = now;
  // The path's index comes from take_path_index and differs from its slot, which is its position
  // in paths.
  p.index = take_path_index(state_);
  state_.paths.push_back(p);
  return p.index;
}

std::optional<std::size_t> RelaySession::replace_path(Instant now, std::uint8_t dead_index) {
  for (std::size_t slot = 0; slot < state_.paths.size(); ++slot) {
    // Matched by index, not by slot; the first path with that index is the one replaced.
    if (state_.paths[slot].index != dead_index) continue;
    PathEntry p;
    p.created = now;
    p.index = take_path_index(state_);
    state_.paths[slot] = p;
    // Only while handshaking does the successor need a hello, and it goes on its own slot alone.
    if (!state_.established) outbox_.control.push_back({slot, seal_hello(state_, cookie_)});
    return slot;
  }
  return std::nullopt;
}

void RelaySession::tick(Instant now) {
  const TickPlan plan = decide_tick(state_, now);
  // While backing off, nothing is sent, not even Pings.
  if (plan.backing_off) return;
  if (plan.restart) {
    auto fresh = new_session_state(*record_, token_);
    if (!fresh) return;  // the random source failed; the next tick tries again
    reset_session(state_, std::move(*fresh));
  }
  apply_tick(state_, plan, now);
  // The lock is taken only when some count changes.
  if (plan.count_restart || !plan.pings.empty() || !plan.dead.empty()) {
    std::lock_guard lock(record_->stats_mutex);
    if (plan.count_restart) ++record_->stats.restarts;
    record_->stats.pings_sent += plan.pings.size();
    record_->stats.paths_replaced += plan.dead.size();
  }
  // Sealed after a restart's reset_session, so the hello carries the fresh state's keys.
  if (plan.hello) outbox_.control.push_back({std::nullopt, seal_hello(state_, cookie_)});
  // Pings skip the pending queue and go on their own path only.
  for (const auto& ref : plan.pings) {
    const Bytes ping = proto::encode_message(proto::Ping{ref.index, micros_since(created_, now)});
    // send_counter is shared with session_send, so each sealed packet gets its own counter.
    outbox_.control.push_back(
        {ref.slot, proto::seal_data_packet(state_.keys, state_.session_id, state_.send_counter++, ping)});
  }
  // Dead paths are handed over by index; replace_path finds their slot later.
  for (const auto& ref : plan.dead) outbox_.dead_paths.push_back(ref.index);
}

// ---- receiving ------------------------------------------------------------------------------

void RelaySession::on_cookie(Instant now, ByteView datagram) {
  auto cookie = proto::parse_cookie_packet(datagram);
  // A cookie that arrives after establishment is ignored.
  if (!cookie || state_.established) return;
  // The cookie must echo the first 8 bytes of the current ephemeral key, so a cookie for a hello
  // from before a restart is dropped.
  if (std::memcmp(cookie->eph_prefix.data(), state_.client_eph_x.data(), 8) != 0) return;
  cookie_ = cookie->cookie;
  state_.last_hello = now;
  // The hello is resent at once on every path with the cookie; last_hello records this send for
  // the tick.
  outbox_.control.push_back({std::nullopt, seal_hello(state_, cookie_)});
}

void RelaySession::on_path_datagram(Instant now, std::uint8_t index, ByteView datagram) {
  // Only a datagram of exactly the cookie length is taken as a CookiePacket; anything else is
  // tried as a DataPacket.
  if (datagram.size() == proto::COOKIE_PACKET_LEN) {
    on_cookie(now, datagram);
    return;
  }
  // plain_ is overwritten by each datagram, so the payload must be used before the next one;
  // deliver_data copies it into replies.
  const auto counter = proto::open_relay_packet(state_.keys, state_.session_id, datagram, plain_);
  if (!counter) return;
  const auto message = proto::decode_message(plain_);
  if (!message) return;
  // Liveness before the replay check: the copies on the other paths keep them alive.
  state_.last_rx = now;
  for (auto& p : state_.paths) {
    if (p.index == index) {
      p.last_rx = now;
      break;
    }
  }
  // Copies of the same packet on other paths stop here, after they have refreshed liveness.
  if (!proto::replay_accept(state_.replay_window, state_.highest_counter, *counter)) return;
  const Effects effects = apply_to_state(now, *message);
  apply_to_stats(now, *message, effects);
  if (effects.established) {
    // The queue is moved out before resending, so it is left empty; at most PENDING_LIMIT messages
    // go out, which the sealed batch has room for.
    std::deque<Bytes> queued = std::move(state_.pending);
    state_.pending.clear();
    for (const auto& m : queued) session_send(m);
  }
  if (const auto* d = std::get_if<proto::Data>(&*message)) deliver_data(*d);
}

RelaySession::Effects RelaySession::apply_to_state(Instant now, const proto::Message& message) {
  Effects e;
  SessionState& st = state_;
  if (const auto* d = std::get_if<proto::Data>(&message)) {
    // Example: with a highest seq of 10, seq 13 gives a step of 3, so 11 and 12 count as expected
    // even if they never come. An older or equal seq adds nothing.
    if (d->seq > st.highest_down_seq) {
      e.down_step = d->seq - st.highest_down_seq;
      st.highest_down_seq = d->seq;
    }
  } else if (std::holds_alternative<proto::Accept>(message)) {
    // Only the first Accept reports established; later Accepts change nothing.
    if (!st.established) st.established = e.established = true;
  } else if (std::holds_alternative<proto::Refuse>(message)) {
    // session_send drops every message from now on; the tick decides when to restart.
    st.refused_at = now;
  } else if (const auto* p = std::get_if<proto::Pong>(&message)) {
    // Counts that went down (a relay restarted its own) add nothing, and the older values stay.
    if (p->relay_up_received >= st.relay_up_received_last && p->relay_up_expected >= st.relay_up_expected_last) {
      // Example: last counts of 100/110 and a Pong of 150/165 give increments of 50/55.
      e.up_received_inc = p->relay_up_received - st.relay_up_received_last;
      e.up_expected_inc = p->relay_up_expected - st.relay_up_expected_last;
      st.relay_up_received_last = p->relay_up_received;
      st.relay_up_expected_last = p->relay_up_expected;
    }
  }
  return e;
}

void RelaySession::apply_to_stats(Instant now, const proto::Message& message, const Effects& e) {
  std::lock_guard lock(record_->stats_mutex);
  RelayStats& stats = record_->stats;
  // Any accepted message counts as heard from, whatever its type.
  stats.last_rx = now;
  switch (proto::message_type(message)) {
    case proto::MessageType::data:
      stats.down_expected += e.down_step;
      ++stats.down_packets;
      break;
    case proto::MessageType::accept: stats.refused = false; break;
    case proto::MessageType::refuse: stats.refused = true; break;
    case proto::MessageType::pong: {
      const auto& p = std::get<proto::Pong>(message);
      ++stats.pongs;
      stats.relay_up_received += e.up_received_inc;
      stats.relay_up_expected += e.up_expected_inc;
      const std::uint64_t now_us = micros_since(created_, now);
      // The Pong echoes the Ping's time since created_. Example: sent at 1,000,000 µs and received
      // at 1,045,000 µs gives 45 ms; a time ahead of now gives 0.
      const float sample = p.time_us > now_us ? 0.0f : static_cast<float>(now_us - p.time_us) / 1000.0f;
      stats.rtt_ms = smoothed_rtt(stats.rtt_ms, sample);
      break;
    }
    default: break;
  }
}

void RelaySession::deliver_data(const proto::Data& data) {
  // The flow table holds sinks weakly, so an ended association gives null here.
  std::shared_ptr<ReplySink> sink = flows_.find(data.addr);
  if (!sink) return;
  const auto* client = sink->client();
  if (!client) return;
  DatagramBatch& replies = outbox_.replies;
  if (replies.full()) return;  // cannot be: the loop flushes at DATAGRAM_BATCH
  std::uint8_t* out = replies.next_slot();
  // The SOCKS header is written straight into the slot, with the payload after it.
  const std::size_t header = encode_socks_udp_header_into(data.addr, out);
  const std::size_t length = header + data.payload.size();
  if (length > replies.slot_size()) return;  // cannot be: a Data payload fits a datagram
  if (!data.payload.empty()) std::memcpy(out + header, data.payload.data(), data.payload.size());
  // The index is taken before push, so reply_to[i] pairs with replies[i].
  outbox_.reply_to[replies.size()] = std::move(sink);
  replies.push(length, client->data(), static_cast<socklen_t>(client->size()));
}

// ---- sending --------------------------------------------------------------------------------

void RelaySession::on_client_datagram(Instant now, const std::shared_ptr<ReplySink>& from, ByteView datagram) {
  const auto parsed = parse_socks_udp_header(datagram);
  // A datagram with a malformed SOCKS header is dropped without a trace.
  if (parsed) flow_send(now, from, parsed->dest, parsed->payload);
}

void RelaySession::flow_send(Instant now, const std::shared_ptr<ReplySink>& from, const proto::SocketAddr& dest,
                             ByteView payload) {
  // The flow is recorded before sending, so a reply from dest finds its way back to `from`.
  flows_.record(dest, from, now);
  const std::uint32_t seq = ++state_.data_seq;
  {
    std::lock_guard lock(record_->stats_mutex);
    // This counts every submitted datagram, including ones later dropped while refused or over the
    // pending limit.
    ++record_->stats.up_packets;
  }
  message_.clear();
  proto::encode_message_into(proto::Data{seq, dest, payload}, message_);
  session_send(message_);
}

void RelaySession::session_send(ByteView message) {
  if (state_.refused_at) return;
  if (!state_.established) {
    // Messages beyond PENDING_LIMIT are dropped before Accept.
    if (state_.pending.size() < PENDING_LIMIT) state_.pending.emplace_back(message.begin(), message.end());
    return;
  }
  DatagramBatch& sealed = outbox_.sealed;
  if (sealed.full() || message.size() + 64 > sealed.slot_size()) return;  // cannot be: see Outbox
  // Sealed once; the very same bytes go out on every path.
  const proto::SessionKeys& keys = state_.keys;
  // The packet is sealed straight into the batch's next slot, with no extra copy.
  sealed.push(proto::seal_data_packet_to(keys.up_key, keys.header_key, state_.session_id, state_.send_counter++,
                                         message, sealed.next_slot()));
}

}  // namespace mpath::client

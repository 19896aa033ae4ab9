// The state of one relay session and the paths it carries, as plain values: the session's
// loop keeps each path's socket in a list of its own, slot for slot, so that the timer
// decisions and the receive steps can be exercised without any socket.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "mpath/client/stats.h"
#include "mpath/proto/crypto.h"
#include "mpath/proto/replay.h"

namespace mpath::client {

struct PathEntry {
  Instant created;
  std::optional<Instant> last_rx;    // last authentic packet on this path, duplicates included
  std::optional<Instant> last_ping;
  std::uint8_t index = 0;
};

struct SessionState {
  proto::u128 replay_window = 0;
  std::uint64_t highest_counter = 0;
  std::uint64_t highest_down_seq = 0;
  std::uint64_t relay_up_received_last = 0;
  std::uint64_t relay_up_expected_last = 0;
  std::optional<Instant> refused_at;
  std::optional<Instant> last_rx;
  std::optional<Instant> last_hello;
  std::uint64_t session_id = 0;
  std::uint64_t send_counter = 1;
  base::Bytes hello_plaintext;
  proto::EphemeralX client_eph_x{};
  proto::SessionKeys keys;
  std::deque<base::Bytes> pending;  // encoded messages waiting for Accept
  std::vector<PathEntry> paths;     // carried over at a restart
  std::uint32_t data_seq = 0;       // last Data sequence number used
  std::uint8_t next_path_index = 0; // last path index handed out; carried over at a restart
  bool established = false;
};

// A fresh state around new key material.
SessionState fresh_session_state(proto::SessionSecrets secrets);

// A restart: `fresh` replaces `state` except for the paths and the path numbering.
void reset_session(SessionState& state, SessionState fresh);

// The next path index (1, 2, 3, ... wrapping from 255 to 0).
std::uint8_t take_path_index(SessionState& state);

}  // namespace mpath::client

// The SOCKS handshake on any client bytes: never crashes, and judging a prefix never decides
// more than judging the whole: its reply is a prefix of the whole's reply, and a prefix that
// already closes or associates decides the same for the whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mpath/client/socks_wire.h"

namespace {
bool authorize(std::string_view user, std::string_view password) {
  return user == "relay-a" && mpath::client::same_secret(password, "pw");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mpath::client::SocksHandshake;
  const base::ByteView in(data, size);
  const auto whole = mpath::client::socks_handshake(in, authorize);
  FUZZ_CHECK(whole.reply.size() <= 14);
  if (whole.next == SocksHandshake::Next::associate) FUZZ_CHECK(whole.user == "relay-a");
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto part = mpath::client::socks_handshake(in.first(cut), authorize);
  FUZZ_CHECK(part.reply.size() <= whole.reply.size());
  FUZZ_CHECK(std::equal(part.reply.begin(), part.reply.end(), whole.reply.begin()));
  if (part.next != SocksHandshake::Next::read_more) {
    FUZZ_CHECK(part.next == whole.next);
    FUZZ_CHECK(part.reply == whole.reply);
  }
  return 0;
}

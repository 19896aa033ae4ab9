// Batches of datagrams over real loopback sockets: one recvmmsg takes what is there, with its
// sources; one send goes on past a datagram that fails.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "mpath/client/datagram_batch.h"
#include "mpath_test_support.h"

namespace {

using namespace mpath_test;
using mpath::client::DatagramBatch;

TEST(MpathDatagramBatch, OneReceiveTakesEveryDatagramWithItsSource) {
  UdpSocket receiver, a, b;
  ::fcntl(receiver.fd(), F_SETFL, O_NONBLOCK);
  DatagramBatch batch(8, 2048);
  EXPECT_EQ(batch.receive(receiver.fd(), true), -EAGAIN);
  a.send_to(base::as_bytes("one"), receiver.port());
  b.send_to(base::as_bytes("two!"), receiver.port());
  a.send_to(base::as_bytes(""), receiver.port());
  // Loopback delivers as the sends return: all three are there for the one call.
  ASSERT_EQ(batch.receive(receiver.fd(), true), 3);
  std::vector<std::pair<std::string, std::uint16_t>> got;
  for (std::size_t i = 0; i < batch.size(); ++i)
    got.emplace_back(base::to_string(batch.datagram(i)),
                     ntohs(reinterpret_cast<const sockaddr_in*>(batch.source(i))->sin_port));
  const std::vector<std::pair<std::string, std::uint16_t>> expected = {{"one", a.port()}, {"two!", b.port()}, {"", a.port()}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(batch.receive(receiver.fd(), true), -EAGAIN);
}

TEST(MpathDatagramBatch, ADatagramThatFailsIsLostAndTheRestStillGo) {
  UdpSocket sender, receiver;
  DatagramBatch batch(4, 2048);
  const sockaddr_in to = loopback(receiver.port());
  const sockaddr_in nowhere = loopback(0);  // port 0: the system refuses to send there
  for (const auto& [text, dest] : std::vector<std::pair<std::string, const sockaddr_in*>>{
           {"first", &to}, {"refused", &nowhere}, {"third", &to}}) {
    std::memcpy(batch.next_slot(), text.data(), text.size());
    batch.push(text.size(), reinterpret_cast<const sockaddr*>(dest), sizeof *dest);
  }
  const auto sent = batch.send(sender.fd());
  EXPECT_EQ(sent.sent, 3u);
  EXPECT_FALSE(sent.blocked);
  auto first = receiver.receive();
  auto third = receiver.receive();
  ASSERT_TRUE(first && third);
  EXPECT_EQ(base::to_string(*first), "first");
  EXPECT_EQ(base::to_string(*third), "third");
  EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(100)));
}

}  // namespace

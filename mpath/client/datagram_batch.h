// A fixed set of datagram slots for recvmmsg and sendmmsg: one system call moves a whole batch.
//
// The slots are reserved once and never zeroed, so a slot's pages become resident only as far
// as the datagrams written into it reach: small datagrams keep the batch small in memory,
// however large a datagram it could hold.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace mpath::client {

class DatagramBatch {
 public:
  DatagramBatch(std::size_t capacity, std::size_t slot_size);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t slot_size() const { return slot_size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }
  void clear() { size_ = 0; }

  // Receiving: replaces the batch with what `fd` holds now, without waiting. `with_sources`
  // keeps each datagram's source address. Gives the count, or -errno (EAGAIN when nothing was
  // there). A datagram longer than a slot is cut short: the slot size is the largest datagram
  // the caller expects.
  int receive(int fd, bool with_sources);
  base::ByteView datagram(std::size_t i) const { return {slot(i), lengths_[i]}; }
  const sockaddr* source(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&names_[i]); }
  socklen_t source_size(std::size_t i) const { return headers_[i].msg_hdr.msg_namelen; }
  boost::asio::ip::udp::endpoint source_endpoint(std::size_t i) const;

  // Sending: write a datagram into next_slot(), then push() its length and, for an unconnected
  // socket, where it goes (copied).
  std::uint8_t* next_slot() { return slot(size_); }
  void push(std::size_t length, const sockaddr* to = nullptr, socklen_t to_size = 0);

  struct Sent {
    std::size_t sent = 0;  // datagrams from `from` on that the socket took, or that were lost to an error
    bool blocked = false;  // stopped because the socket could take no more now (EAGAIN)
  };
  // Sends datagrams [from, size()) with as few sendmmsg calls as the socket allows. A datagram
  // that fails with an error other than EAGAIN is lost and the rest still go; at EAGAIN the
  // sending stops and `blocked` says so.
  Sent send(int fd, std::size_t from = 0);
  // Sends only the datagrams listed in `picks` (slot numbers, in order).
  Sent send_picked(int fd, const std::size_t* picks, std::size_t count);

 private:
  std::uint8_t* slot(std::size_t i) const { return storage_.get() + i * slot_size_; }
  Sent send_headers(int fd, mmsghdr* headers, std::size_t count);

  std::size_t capacity_;
  std::size_t slot_size_;
  std::size_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> storage_;  // capacity * slot_size, left uninitialised
  std::vector<iovec> iov_;
  std::vector<mmsghdr> headers_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::size_t> lengths_;
  std::vector<mmsghdr> picked_;  // send_picked's headers
};

}  // namespace mpath::client

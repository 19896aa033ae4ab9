#include "mpath/client/datagram_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mpath::client {

boost::asio::ip::udp::endpoint DatagramBatch::source_endpoint(std::size_t i) const {
  boost::asio::ip::udp::endpoint e;
  const std::size_t n = std::min<std::size_t>(source_size(i), e.capacity());
  std::memcpy(e.data(), source(i), n);
  e.resize(n);
  return e;
}

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t slot_size)
    : capacity_(capacity),
      slot_size_(slot_size),
      // new[] without () leaves the bytes uninitialised: nothing touches the pages yet.
      storage_(new std::uint8_t[capacity * slot_size]),
      iov_(capacity),
      headers_(capacity),
      names_(capacity),
      lengths_(capacity),
      picked_(capacity) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    iov_[i] = {slot(i), slot_size_};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

int DatagramBatch::receive(int fd, bool with_sources) {
  size_ = 0;
  for (std::size_t i = 0; i < capacity_; ++i) {
    iov_[i].iov_len = slot_size_;
    msghdr& h = headers_[i].msg_hdr;
    h.msg_name = with_sources ? &names_[i] : nullptr;
    h.msg_namelen = with_sources ? sizeof(sockaddr_storage) : 0;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    h.msg_flags = 0;
  }
  int n;
  do {
    n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(capacity_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  size_ = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < size_; ++i) lengths_[i] = headers_[i].msg_len;
  return n;
}

void DatagramBatch::push(std::size_t length, const sockaddr* to, socklen_t to_size) {
  const std::size_t i = size_++;
  lengths_[i] = length;
  iov_[i].iov_len = length;
  msghdr& h = headers_[i].msg_hdr;
  if (to != nullptr) {
    std::memcpy(&names_[i], to, to_size);
    h.msg_name = &names_[i];
    h.msg_namelen = to_size;
  } else {
    h.msg_name = nullptr;
    h.msg_namelen = 0;
  }
  h.msg_control = nullptr;
  h.msg_controllen = 0;
  h.msg_flags = 0;
}

DatagramBatch::Sent DatagramBatch::send_headers(int fd, mmsghdr* headers, std::size_t count) {
  Sent out;
  while (out.sent < count) {
    const int n = ::sendmmsg(fd, headers + out.sent, static_cast<unsigned>(count - out.sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out.sent += static_cast<std::size_t>(n);
      continue;  // a short count: the next call reports what stopped it
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.blocked = true;
      break;
    }
    ++out.sent;  // this datagram is lost to its error; the others still go
  }
  return out;
}

DatagramBatch::Sent DatagramBatch::send(int fd, std::size_t from) {
  if (from >= size_) return {};
  return send_headers(fd, headers_.data() + from, size_ - from);
}

DatagramBatch::Sent DatagramBatch::send_picked(int fd, const std::size_t* picks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) picked_[i] = headers_[picks[i]];
  return send_headers(fd, picked_.data(), count);
}

}  // namespace mpath::client

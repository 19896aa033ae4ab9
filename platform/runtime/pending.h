// A completion handler kept for later, with the executor it must resume on. complete() may
// be called from any thread: the handler runs on its own executor, never inline.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>

#include <utility>

#include "platform/runtime/outside_post.h"

namespace platform {

template <class Signature>
class Pending;

template <class... Args>
class Pending<void(Args...)> {
 public:
  template <class Handler>
  explicit Pending(Handler h)
      : executor_(boost::asio::get_associated_executor(h, boost::asio::system_executor())),
        handler_(std::move(h)) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;

  template <class... Values>
  void complete(Values&&... values) && {
    detail::OutsidePost posting;
    // A strand's executor lets its strand go through the context when it is dropped, so the
    // copy goes before the post counts as done.
    auto executor = std::move(executor_);
    boost::asio::post(executor, [h = std::move(handler_),
                                 ... v = std::forward<Values>(values)]() mutable { std::move(h)(std::move(v)...); });
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

}  // namespace platform

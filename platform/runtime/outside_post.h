// Posts into a runtime made from threads of their own (the blocking pool, the HTTP transfer
// thread). asio's post is still signalling the context's condition variable after it queued
// the completion, and by then the task it resumes may have ended and its runtime be on the way
// out: a runtime being destroyed waits until no such post is under way.
#pragma once

namespace platform::detail {

// Held across one post and the destruction of the executor copy it used.
class OutsidePost {
 public:
  OutsidePost();
  ~OutsidePost();
  OutsidePost(const OutsidePost&) = delete;
  OutsidePost& operator=(const OutsidePost&) = delete;

  // Returns once no post is under way.
  static void wait_none();
};

}  // namespace platform::detail

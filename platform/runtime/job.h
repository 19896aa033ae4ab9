// A move-only piece of work for a thread of our own (completion handlers cannot be copied, so
// std::function will not hold them).
#pragma once

#include <memory>
#include <utility>

namespace platform {

class Job {
 public:
  template <class F>
  Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace platform

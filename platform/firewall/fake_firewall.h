// A firewall for tests: it only records the rules it was asked for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/firewall/firewall.h"

namespace platform::firewall {

class FakeFirewall : public Firewall {
 public:
  struct Call {
    std::string rule_name;
    std::string interface;
    bool operator==(const Call&) const = default;
  };

  void allow_inbound(std::string_view rule_name, std::string_view interface) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(rule_name), std::string(interface)});
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace platform::firewall

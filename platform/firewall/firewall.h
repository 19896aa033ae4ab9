// The host firewall: one rule that lets inbound traffic in on the tunnel's interface. The
// system implementation drives whichever host firewall is active (ufw, firewalld) through
// fixed argument lists, never a shell; the fake records what it was asked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::firewall {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // (Re)creates the rule `rule_name` that allows every inbound packet on `interface`: an
  // earlier copy of the rule is removed first. Blocking (it runs the firewall's tools).
  // Failures are not reported: without the rule the tunnel still works where no host
  // firewall filters it.
  virtual void allow_inbound(std::string_view rule_name, std::string_view interface) = 0;
};

// What one tool run gave.
struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output
};
// Runs a program (argv[0], looked up in PATH) with the rest as its arguments and waits for it.
using CommandRunner = std::function<base::Result<CommandResult>(const std::vector<std::string>& argv)>;

// The real runner: standard input from /dev/null, standard error discarded.
base::Result<CommandResult> run_command(const std::vector<std::string>& argv);

// ufw when "ufw status" reports it active, firewalld when "firewall-cmd --state" succeeds;
// both when both are.
class SystemFirewall : public Firewall {
 public:
  explicit SystemFirewall(CommandRunner run = run_command) : run_(std::move(run)) {}
  void allow_inbound(std::string_view rule_name, std::string_view interface) override;

 private:
  CommandRunner run_;
};

std::shared_ptr<Firewall> system_firewall();

}  // namespace platform::firewall

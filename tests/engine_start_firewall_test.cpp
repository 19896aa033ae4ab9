// The host firewall rule for the tunnel adapter: which tools run, with which arguments.
#include "platform/firewall/firewall.h"
#include "src/state/boost.h"
#include "tests/engine_start_support.h"

namespace {

using platform::firewall::CommandResult;
using platform::firewall::SystemFirewall;
using Argv = std::vector<std::string>;

struct Host {
  std::optional<std::string> ufw_status;  // none: ufw is not installed
  bool firewalld = false;
};

// Runs nothing; answers as the host would and records every command.
std::pair<std::shared_ptr<std::vector<Argv>>, platform::firewall::CommandRunner> fake_host(Host host) {
  auto ran = std::make_shared<std::vector<Argv>>();
  auto run = [ran, host](const Argv& argv) -> base::Result<CommandResult> {
    ran->push_back(argv);
    if (argv[0] == "ufw") {
      if (!host.ufw_status) return base::error("No such file or directory");
      return CommandResult{0, argv[1] == "status" ? *host.ufw_status : "Rule added\n"};
    }
    if (!host.firewalld) return CommandResult{252, "not running\n"};
    return CommandResult{0, "success\n"};
  };
  return {ran, run};
}

TEST(TunnelFirewallRule, DrivesWhicheverHostFirewallIsActive) {
  const Argv ufw_status = {"ufw", "status"};
  const Argv ufw_delete = {"ufw", "delete", "allow", "in", "on", "Tarnwick", "comment", "Tarnwick-Tunnel"};
  const Argv ufw_allow = {"ufw", "allow", "in", "on", "Tarnwick", "comment", "Tarnwick-Tunnel"};
  const Argv fwd_state = {"firewall-cmd", "--state"};
  const Argv fwd_remove = {"firewall-cmd", "--zone=trusted", "--remove-interface=Tarnwick"};
  const Argv fwd_add = {"firewall-cmd", "--zone=trusted", "--add-interface=Tarnwick"};
  struct Case {
    std::string name;
    Host host;
    std::vector<Argv> ran;
  };
  const std::vector<Case> cases = {
      {"ufw active", {"Status: active\n\nTo Action From\n", false}, {ufw_status, ufw_delete, ufw_allow, fwd_state}},
      {"ufw inactive", {"Status: inactive\n", false}, {ufw_status, fwd_state}},
      {"no firewall installed", {std::nullopt, false}, {ufw_status, fwd_state}},
      {"firewalld running", {std::nullopt, true}, {ufw_status, fwd_state, fwd_remove, fwd_add}},
      {"both", {"Status: active\n", true}, {ufw_status, ufw_delete, ufw_allow, fwd_state, fwd_remove, fwd_add}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ran, run] = fake_host(c.host);
    SystemFirewall firewall(run);
    tarnwick::add_tunnel_firewall_rule(firewall);
    EXPECT_EQ(*ran, c.ran);
  }
}

TEST(TunnelFirewallRule, CommandRunnerGivesOutputAndExitCode) {
  auto r = platform::firewall::run_command({"sh", "-c", "echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->output, "out\n");
  EXPECT_FALSE(platform::firewall::run_command({"tarnwick-no-such-tool"}).ok());
}

}  // namespace

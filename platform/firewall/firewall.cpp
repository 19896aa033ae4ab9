#include "platform/firewall/firewall.h"

#include <unistd.h>

#include <cerrno>

#include "platform/process/child.h"

namespace platform::firewall {
namespace {

// A status text longer than this is not one the tools print; the rest is drained unread.
constexpr std::size_t kOutputLimit = 64 * 1024;

bool ran_ok(const base::Result<CommandResult>& r) { return r.ok() && r->exit_code == 0; }

}  // namespace

base::Result<CommandResult> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::error("no program given");
  process::SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stderr_mode = process::Output::Discard;
  auto child = process::Child::spawn(options);
  if (!child) return child.error();

  CommandResult result;
  auto out = child->take_stdout();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < kOutputLimit) result.output.append(buf, static_cast<std::size_t>(n));
  }
  out.reset();
  auto code = child->wait();
  if (!code) return code.error();
  result.exit_code = *code;
  return result;
}

void SystemFirewall::allow_inbound(std::string_view rule_name, std::string_view interface) {
  const std::string name(rule_name);
  const std::string iface(interface);

  // ufw prints "Status: active" only when it filters; an inactive ufw is left alone.
  auto ufw = run_({"ufw", "status"});
  if (ran_ok(ufw) && ufw->output.find("Status: active") != std::string::npos) {
    // The same rule text for both, so the delete finds exactly the rule an earlier start made.
    const std::vector<std::string> rule = {"allow", "in", "on", iface, "comment", name};
    std::vector<std::string> remove = {"ufw", "delete"};
    remove.insert(remove.end(), rule.begin(), rule.end());
    std::vector<std::string> add = {"ufw"};
    add.insert(add.end(), rule.begin(), rule.end());
    (void)run_(remove);
    (void)run_(add);
  }

  // firewalld: an interface in the "trusted" zone accepts every inbound packet. Runtime only,
  // like the adapter itself, which exists only while the tunnel runs.
  if (ran_ok(run_({"firewall-cmd", "--state"}))) {
    (void)run_({"firewall-cmd", "--zone=trusted", "--remove-interface=" + iface});
    (void)run_({"firewall-cmd", "--zone=trusted", "--add-interface=" + iface});
  }
}

std::shared_ptr<Firewall> system_firewall() { return std::make_shared<SystemFirewall>(); }

}  // namespace platform::firewall

// The start sends the dashboard secret only to the sing-box it started: another program that
// listens at the controller address first, whoever's it is, gets nothing of it.
#include "src/channel/controller.h"
#include "tests/engine_start_support.h"
#include "tests/other_user.h"

namespace {

using namespace engine_test;
using tarnwick::ControllerHolder;
using tarnwick::StatusWord;
namespace net = platform::net;

struct Squat {
  const char* name;
  bool another_user;  // else this user's, in a program that is not the child
  bool wildcard;      // on 0.0.0.0 rather than the controller's own address
};

class ControllerHeld : public EngineFixture, public ::testing::WithParamInterface<Squat> {};

TEST_P(ControllerHeld, TheStartEndsInErrorAndTheSquatterGetsNothingSecret) {
  const Squat& c = GetParam();
  if (c.another_user && !other_user::can_become_another_user()) GTEST_SKIP() << "another user needs root";
  auto listener = other_user::listener_at(c.wildcard ? "0.0.0.0" : host, 0, !c.another_user);
  ASSERT_TRUE(listener);
  controller = host + ":" + std::to_string(other_user::port_of(listener.get()));
  other_user::Squatter squatter(std::move(listener));
  sign_in();
  install_profile(profile());
  run_start();

  EXPECT_EQ(status(), StatusWord::Error);
  EXPECT_EQ(detail(), tarnwick::controller_held_detail("http://" + controller));
  EXPECT_NE(detail().find(controller), std::string::npos);
  EXPECT_FALSE(wanted());
  // The check reached it; nothing else did.
  EXPECT_GE(squatter.connections(), 1u);
  const std::string got = squatter.received();
  for (const char* sign : {"Authorization", "Bearer", "PUT ", "/delay", "/version", "/proxies"})
    EXPECT_EQ(got.find(sign), std::string::npos) << sign;
  EXPECT_EQ(got.find(launcher->ui_secret), std::string::npos);
  for (const auto& to : frame->navigations()) EXPECT_EQ(to.find("/ui/"), std::string::npos) << to;
  // The start never came to the step of the multipath sync, which ends with the rule.
  EXPECT_TRUE(firewall->calls().empty());
  EXPECT_EQ(stored_credential(), std::nullopt);
  EXPECT_FALSE(run_config_exists());
}

INSTANTIATE_TEST_SUITE_P(Squats, ControllerHeld,
                         ::testing::Values(Squat{"AnotherUser", true, false}, Squat{"ThisUserNotTheChild", false, false},
                                           Squat{"AnotherUserOnTheWildcard", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The verdict on a listener: the child's descriptors decide; only where they cannot be read
// does the owner's uid stand in for them.
TEST(ControllerListener, TheChildsDescriptorsDecide) {
  const uid_t me = 1000;
  const struct {
    uid_t owner;
    net::Holding child;
    ControllerHolder want;
  } cases[] = {
      {me, net::Holding::Holds, ControllerHolder::Child},
      {me, net::Holding::DoesNotHold, ControllerHolder::Other},  // ours, but another program's
      {me, net::Holding::Unreadable, ControllerHolder::Child},
      {other_user::NOBODY, net::Holding::Unreadable, ControllerHolder::Other},
      {other_user::NOBODY, net::Holding::DoesNotHold, ControllerHolder::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwick::judge_listener({c.owner, 42}, c.child, me), c.want)
        << c.owner << " " << static_cast<int>(c.child);
  }
}

}  // namespace

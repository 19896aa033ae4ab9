#include <gtest/gtest.h>

#include "src/settings.h"

namespace {

using tarnwick::Settings;

TEST(Settings, DefaultsAreTheServiceValues) {
  const auto s = Settings::defaults();
  ASSERT_EQ(s.api_bases.size(), 2u);
  EXPECT_EQ(s.api_bases[0], "https://tarnwick.app");
  EXPECT_EQ(s.api_bases[1], "https://api.tarnwick.app");
  EXPECT_EQ(s.update_base, "https://update.tarnwick.app/update/");
  EXPECT_EQ(s.manifest_key.size(), 124u);
  EXPECT_EQ(s.device_id_prefix.size(), 16u);
  EXPECT_EQ(s.tcp_login_prefix.size(), 16u);
  EXPECT_EQ(s.login_dat_entropy.size(), 17u);
  EXPECT_EQ(s.probe_url, "https://www.gstatic.com/generate_204");
  EXPECT_FALSE(s.ca_file.has_value());
}

}  // namespace

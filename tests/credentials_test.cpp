// The credential text, the store operations over the in-memory store, and the device
// identifier.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "platform/credentials/credential_store.h"
#include "platform/credentials/machine_id.h"
#include "src/credentials/credentials.h"
#include "src/credentials/device.h"
#include "tests/test_common.h"

namespace {

using platform::credentials::MemoryCredentialStore;
using tarnwick::SavedLogin;

TEST(CredentialText, ParseCases) {
  struct Case {
    const char* text;
    std::optional<SavedLogin> want;
  };
  const Case cases[] = {
      {"a@b.c\nuser\nsecret\n", SavedLogin{"a@b.c", "user", "secret"}},
      {"a@b.c\nuser\nsecret", SavedLogin{"a@b.c", "user", "secret"}},             // last line end optional
      {"a@b.c\nuser\nsec:ret\nmore\n", SavedLogin{"a@b.c", "user", "sec:ret"}},   // later lines ignored
      {"\nuser\n", SavedLogin{"", "user", ""}},                                   // empty e-mail and secret
      {"a\r\nuser\r\nsecret\r\n", SavedLogin{"a\r", "user\r", "secret\r"}},       // nothing trimmed
      {" a \n u \n s \n", SavedLogin{" a ", " u ", " s "}},
      {"a@b.c\n\nsecret\n", std::nullopt},                                        // empty user
      {"a@b.c\nuser", std::nullopt},                                              // two pieces
      {"", std::nullopt},
      {"only-one-line", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::parse_credential_text(c.text), c.want) << c.text;
}

TEST(CredentialText, Layout) {
  EXPECT_EQ(tarnwick::credential_text({"a@b.c", "user", "s:e"}), "a@b.c\nuser\ns:e\n");
  EXPECT_EQ(tarnwick::credential_text({"", "u", ""}), "\nu\n\n");
}

TEST(CredentialStore, SaveLoadDeleteRoundTrip) {
  MemoryCredentialStore store;
  EXPECT_EQ(tarnwick::load_saved_login(store), std::nullopt);
  const SavedLogin login{"player@example.com", "u-17", "se:cret"};
  tarnwick::save_login(store, login);
  EXPECT_EQ(store.secret("Tarnwick", "relay-login"), "player@example.com\nu-17\nse:cret\n");
  EXPECT_EQ(tarnwick::load_saved_login(store), login);
  tarnwick::save_login(store, {"other@example.com", "u-18", ""});  // replaces
  EXPECT_EQ(tarnwick::load_saved_login(store), (SavedLogin{"other@example.com", "u-18", ""}));
  tarnwick::delete_saved_login(store);
  EXPECT_EQ(tarnwick::load_saved_login(store), std::nullopt);
  tarnwick::delete_saved_login(store);  // nothing left: silent
}

TEST(CredentialStore, StoreFailuresAreSilent) {
  MemoryCredentialStore store;
  store.put("Tarnwick", "relay-login", "a\nu\ns\n");
  store.fail_read(true);
  EXPECT_EQ(tarnwick::load_saved_login(store), std::nullopt);
  store.fail_read(false);
  store.fail_open(true);
  EXPECT_EQ(tarnwick::load_saved_login(store), std::nullopt);
  tarnwick::save_login(store, {"b", "v", "t"});
  tarnwick::delete_saved_login(store);
  store.fail_open(false);
  store.fail_write(true);
  store.fail_delete(true);
  tarnwick::save_login(store, {"b", "v", "t"});
  tarnwick::delete_saved_login(store);
  EXPECT_EQ(store.secret("Tarnwick", "relay-login"), "a\nu\ns\n");
  // An unparsable stored text reads as no login.
  store.put("Tarnwick", "relay-login", "a\n\ns\n");
  EXPECT_EQ(tarnwick::load_saved_login(store), std::nullopt);
}

class MachineId : public ::testing::Test {
 protected:
  test_common::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  std::filesystem::path write(const char* name, std::string_view text) {
    test_common::write_file(dir / name, text);
    return dir / name;
  }
};

TEST_F(MachineId, FirstReadableNonBlankFileWins) {
  const auto first = write("first", "ABCDEF0123\n");
  const auto second = write("second", "fedcba\n");
  const auto blank = write("blank", " \n");
  const auto missing = dir / "missing";
  using platform::credentials::read_machine_id;
  EXPECT_EQ(read_machine_id(std::vector{first, second}), "ABCDEF0123\n");
  EXPECT_EQ(read_machine_id(std::vector{missing, second}), "fedcba\n");
  EXPECT_EQ(read_machine_id(std::vector{blank, second}), "fedcba\n");
  EXPECT_EQ(read_machine_id(std::vector{missing, blank}), std::nullopt);
  EXPECT_EQ(read_machine_id(std::vector{dir}), std::nullopt);  // a folder is unreadable
}

TEST(DeviceIdentifier, HashesPrefixAndNormalisedId) {
  const std::string prefix = "tarnwick-device:";
  const auto want = base::sha256_hex(prefix + "abcdef0123");
  EXPECT_EQ(tarnwick::device_identifier(prefix, "abcdef0123"), want);
  EXPECT_EQ(tarnwick::device_identifier(prefix, " ABCDEF0123\n"), want);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(tarnwick::device_identifier(prefix, std::nullopt), std::nullopt);
  EXPECT_EQ(tarnwick::device_identifier(prefix, " \n"), std::nullopt);
}

}  // namespace

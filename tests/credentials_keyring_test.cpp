// The stored credential against a real Secret Service: gnome-keyring on a private session bus
// (credentials_keyring.sh sets it up).
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/credentials/credential_store.h"
#include "src/credentials/credentials.h"

namespace {

// A schema of another name with the same attributes, as an earlier writer might have used.
const SecretSchema* foreign_schema() {
  static const SecretSchema s = {
      "org.example.Other",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

struct Item {
  std::string label;
  std::string secret;
};

// Every item with the credential's attributes, whatever its schema.
std::vector<Item> items() {
  static const SecretSchema any = {
      "any", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* err = nullptr;
  GList* found = secret_password_search_sync(&any, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                             nullptr, &err, "service", "Tarnwick", "user", "relay-login", nullptr);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  std::vector<Item> out;
  for (GList* l = found; l; l = l->next) {
    auto* r = static_cast<SecretRetrievable*>(l->data);
    Item item;
    gchar* label = secret_retrievable_get_label(r);
    item.label = label ? label : "";
    g_free(label);
    GError* e2 = nullptr;
    if (SecretValue* v = secret_retrievable_retrieve_secret_sync(r, nullptr, &e2)) {
      gsize n = 0;
      const gchar* data = secret_value_get(v, &n);
      item.secret.assign(data, n);
      secret_value_unref(v);
    }
    if (e2) g_error_free(e2);
    out.push_back(item);
  }
  g_list_free_full(found, g_object_unref);
  return out;
}

class Keyring : public ::testing::Test {
 protected:
  std::unique_ptr<platform::credentials::CredentialStore> store = platform::credentials::make_secret_service_store();
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through credentials_keyring.sh";
    tarnwick::delete_saved_login(*store);
  }
};

TEST_F(Keyring, SaveLoadDeleteRoundTrip) {
  EXPECT_EQ(tarnwick::load_saved_login(*store), std::nullopt);
  const tarnwick::SavedLogin login{"player@example.com", "u-17", "se:cret ü"};
  tarnwick::save_login(*store, login);
  EXPECT_EQ(tarnwick::load_saved_login(*store), login);

  auto stored = items();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].label, "relay-login.Tarnwick");
  EXPECT_EQ(stored[0].secret, "player@example.com\nu-17\nse:cret ü\n");

  // A second save replaces the item rather than adding one.
  tarnwick::save_login(*store, {"other@example.com", "u-18", ""});
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(tarnwick::load_saved_login(*store), (tarnwick::SavedLogin{"other@example.com", "u-18", ""}));

  tarnwick::delete_saved_login(*store);
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(tarnwick::load_saved_login(*store), std::nullopt);
  tarnwick::delete_saved_login(*store);  // nothing there: silent
}

TEST_F(Keyring, AnItemWrittenUnderAnotherSchemaIsFound) {
  GError* err = nullptr;
  ASSERT_TRUE(secret_password_store_sync(foreign_schema(), SECRET_COLLECTION_DEFAULT, "relay-login.Tarnwick",
                                         "old@example.com\nu-1\ns\n", nullptr, &err, "service", "Tarnwick", "user",
                                         "relay-login", nullptr));
  EXPECT_EQ(tarnwick::load_saved_login(*store), (tarnwick::SavedLogin{"old@example.com", "u-1", "s"}));
  // A save replaces that item, so the old sign-in can never be read back in place of the new.
  const tarnwick::SavedLogin fresh{"new@example.com", "u-2", "t"};
  tarnwick::save_login(*store, fresh);
  auto stored = items();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].secret, "new@example.com\nu-2\nt\n");
  EXPECT_EQ(tarnwick::load_saved_login(*store), fresh);
  tarnwick::delete_saved_login(*store);
  EXPECT_TRUE(items().empty());
}

TEST_F(Keyring, EntryErrorsNameNoSecret) {
  auto entry = tarnwick::open_login_entry(*store);
  ASSERT_TRUE(entry);
  auto missing = (*entry)->get_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "no credential is stored for relay-login.Tarnwick");
}

}  // namespace

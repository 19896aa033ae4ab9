#include "src/update/manifest.h"

#include "base/digest.h"
#include "base/json.h"

namespace tarnwick {
namespace {

using base::Json;

// Field readers: each names the field in its error, so a refused manifest says why.
struct Reader {
  const Json& object;
  std::string where;

  base::Error wrong(std::string_view key, std::string_view what) const {
    return base::error(where + "\"" + std::string(key) + "\" " + std::string(what));
  }

  base::Result<std::string> string(std::string_view key) const {
    const Json* v = base::json_find(object, key);
    if (!v) return wrong(key, "is missing");
    if (!v->is_string()) return wrong(key, "must be a string");
    return v->get<std::string>();
  }

  base::Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const Json* v = base::json_find(object, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong(key, "must be a string or null");
    return std::optional<std::string>(v->get<std::string>());
  }

  base::Result<std::optional<std::uint64_t>> optional_size(std::string_view key) const {
    const Json* v = base::json_find(object, key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    auto n = base::json_u64(object, key);
    if (!n) return wrong(key, "must be an integer of 0 or more, or null");
    return std::optional<std::uint64_t>(*n);
  }

  base::Result<const Json*> object_at(std::string_view key, bool required) const {
    const Json* v = base::json_find(object, key);
    if (!v || (!required && v->is_null())) {
      if (required) return wrong(key, "is missing");
      return static_cast<const Json*>(nullptr);
    }
    if (!v->is_object()) return wrong(key, required ? "must be an object" : "must be an object or null");
    return v;
  }
};

base::Result<AppEntry> read_app(const Json& j) {
  Reader r{j, "manifest \"app\": "};
  AppEntry app;
  auto version = r.string("version");
  if (!version) return version.error();
  app.version = std::move(*version);
  auto url = r.optional_string("url");
  if (!url) return url.error();
  app.url = std::move(*url);
  auto size = r.optional_size("size");
  if (!size) return size.error();
  app.size = *size;
  auto notes = r.optional_string("notes");
  if (!notes) return notes.error();
  app.notes = std::move(*notes);
  auto sha = r.optional_string("sha256");
  if (!sha) return sha.error();
  app.sha256 = std::move(*sha);
  return app;
}

base::Result<ProfileEntry> read_profile(const Json& j, std::string_view name) {
  Reader r{j, "manifest \"" + std::string(name) + "\": "};
  auto sha = r.string("sha256");
  if (!sha) return sha.error();
  auto config = r.string("config");
  if (!config) return config.error();
  return ProfileEntry{std::move(*sha), std::move(*config)};
}

}  // namespace

base::Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = base::parse_json_strict(text);
  if (!doc) return base::error("manifest: " + doc.message());
  if (!doc->is_object()) return base::error("manifest: not a JSON object");
  Reader top{*doc, "manifest: "};
  Manifest m;
  auto issued = top.string("issued");
  if (!issued) return issued.error();
  m.issued = std::move(*issued);

  auto app = top.object_at("app", true);
  if (!app) return app.error();
  auto app_entry = read_app(**app);
  if (!app_entry) return app_entry.error();
  m.app = std::move(*app_entry);

  auto profile = top.object_at("profile", true);
  if (!profile) return profile.error();
  auto profile_entry = read_profile(**profile, "profile");
  if (!profile_entry) return profile_entry.error();
  m.profile = std::move(*profile_entry);

  auto v2 = top.object_at("profileV2", false);
  if (!v2) return v2.error();
  if (*v2) {
    auto v2_entry = read_profile(**v2, "profileV2");
    if (!v2_entry) return v2_entry.error();
    m.profile_v2 = std::move(*v2_entry);
  }
  return m;
}

base::Status check_profile_digests(const Manifest& manifest) {
  if (base::sha256_hex(manifest.profile.config) != manifest.profile.sha256) return base::error("profile hash mismatch");
  if (manifest.profile_v2 && base::sha256_hex(manifest.profile_v2->config) != manifest.profile_v2->sha256)
    return base::error("profile hash mismatch");
  return {};
}

const std::string& chosen_profile_text(const Manifest& manifest) {
  return manifest.profile_v2 ? manifest.profile_v2->config : manifest.profile.config;
}

}  // namespace tarnwick

#include "platform/frame/gtk_web_context.h"

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/file.h"

namespace platform::gtk {

namespace {

// A folder of the owner's only: made so, or made so again when it was not. Another user's
// folder (or link) there is refused: the engine keeps the page's storage in it.
base::Status make_private_dir(const std::string& dir) {
  return platform::fs::claim_folder(dir, platform::fs::FolderAccess::OwnerOnly);
}

// What the engine stored in its own default folder (the application-data folder named after
// the program) moves once into the folder given now, so that pages keep their settings.
void adopt_default_website_data(const std::string& data_dir) {
  const char* name = g_get_prgname();
  if (name == nullptr) return;
  const std::filesystem::path old_dir = std::filesystem::path(g_get_user_data_dir()) / name;
  std::error_code ec;
  for (const char* entry : {"localstorage", "storage", "databases"}) {
    const auto from = old_dir / entry;
    const auto to = std::filesystem::path(data_dir) / entry;
    if (from == to || !std::filesystem::exists(from, ec) || std::filesystem::exists(to, ec)) continue;
    std::filesystem::rename(from, to, ec);
  }
}

base::Result<WebKitWebContext*> new_web_context(const GtkFrameOptions& o) {
  if (o.website_data_dir.empty() || o.website_cache_dir.empty()) return webkit_web_context_new();
  if (auto mine = make_private_dir(o.website_data_dir); !mine) return mine.error();
  adopt_default_website_data(o.website_data_dir);
  if (auto mine = make_private_dir(o.website_cache_dir); !mine) return mine.error();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", o.website_data_dir.c_str(), "base-cache-directory",
                                      o.website_cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context keeps it
  return context;
}

std::optional<EmbeddedFile> find_requested(const GtkFrameOptions& o, const char* address) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<EmbeddedFile> file;
  const char* host = g_uri_get_host(uri);
  if (host != nullptr && o.asset_host == host && o.find_asset) file = o.find_asset(g_uri_get_path(uri));
  g_uri_unref(uri);
  return file;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& o = *static_cast<const GtkFrameOptions*>(data);
  const std::optional<EmbeddedFile> file = find_requested(o, webkit_uri_scheme_request_get_uri(request));
  if (!file) {
    GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  // The bytes live for the whole program: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

base::Result<WebKitWebContext*> make_web_context(const GtkFrameOptions& options) {
  auto context = new_web_context(options);
  if (!context) return context.error();
  const char* scheme = options.asset_scheme.c_str();
  webkit_web_context_register_uri_scheme(*context, scheme, on_asset_request,
                                         const_cast<GtkFrameOptions*>(&options), nullptr);
  // The page's own scheme is as trustworthy as https: a secure context, and allowed to fetch
  // its font.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(*context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  return *context;
}

}  // namespace platform::gtk

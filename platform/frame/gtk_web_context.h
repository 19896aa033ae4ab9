// The web engine's context behind the main window: where pages keep what they store, and the
// page's own URI scheme, answered from memory. Main thread only.
#pragma once

#include "base/result.h"
#include "platform/frame/gtk_frame.h"
#include "platform/frame/gtk_headers.h"

namespace platform::gtk {

// A new context. With both website folders given, each is made the owner's only and what the
// engine kept in its default folder moves in once; with either empty, the engine's defaults
// serve. "<asset_scheme>://<asset_host>/<path>" is answered from options.find_asset, which is
// read on every request: `options` outlives the context.
base::Result<WebKitWebContext*> make_web_context(const GtkFrameOptions& options);

}  // namespace platform::gtk

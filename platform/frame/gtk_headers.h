// The GTK, WebKitGTK and AppIndicator headers, for the desktop frame's own files only: the
// frame's public headers stay free of them.
#pragma once

// AppIndicator still uses GTK interfaces that newer GTK 3 releases mark deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop
#include <webkit2/webkit2.h>

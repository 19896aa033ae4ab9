#!/usr/bin/python3
"""Drives the page in WebKitGTK, the engine of the program's window, for screenshots.

One JSON command per line on stdin, one JSON answer per line on stdout ({"ok": value} or
{"error": text}). Commands:
  {"cmd": "open", "url": U, "width": W, "height": H, "dark": bool, "init": JS}
      a fresh window (its own ephemeral storage) of W x H showing U; JS runs at document start
      in every page, as the program's bridge does; answers once the page has loaded
  {"cmd": "eval", "js": BODY}   runs BODY as an async function body; answers its JSON value
  {"cmd": "shot", "path": P}    writes what the view shows as a PNG file
  {"cmd": "close"}              closes the window
The window is drawn like the program's: a GTK window holding one web view, without GL.
Needs a display (Xvfb) and python3-gi with WebKit2 4.1.
"""
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_foreign("cairo")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

state = {"window": None, "view": None}
queue = []
busy = False


def answer(value=None, error=None):
    sys.stdout.write(json.dumps({"error": error} if error is not None else {"ok": value}) + "\n")
    sys.stdout.flush()
    global busy
    busy = False
    GLib.idle_add(next_command)


def close_window():
    if state["window"] is not None:
        state["window"].destroy()
    state["window"] = state["view"] = None


def open_window(c):
    close_window()
    Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", bool(c.get("dark")))
    manager = WebKit2.WebsiteDataManager.new_ephemeral()
    context = WebKit2.WebContext.new_with_website_data_manager(manager)
    content = WebKit2.UserContentManager()
    if c.get("init"):
        content.add_script(WebKit2.UserScript.new(c["init"], WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window = Gtk.Window()
    window.set_default_size(int(c.get("width", 440)), int(c.get("height", 660)))
    window.add(view)
    state["window"], state["view"] = window, view

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.disconnect(handler)
            answer(True)

    def on_failed(_view, _event, uri, error):
        answer(error=f"cannot load {uri}: {error.message}")
        return True

    handler = view.connect("load-changed", on_load)
    view.connect("load-failed", on_failed)
    window.show_all()
    view.load_uri(c["url"])


def run_js(c):
    def done(view, result):
        try:
            value = view.call_async_javascript_function_finish(result)
            answer(json.loads(value.to_json(0) or "null") if not value.is_undefined() else None)
        except GLib.Error as e:
            answer(error=e.message)

    state["view"].call_async_javascript_function(c["js"], -1, None, None, None, None, done)


def shot(c):
    def done(view, result):
        try:
            surface = view.get_snapshot_finish(result)
            surface.write_to_png(c["path"])
            answer(c["path"])
        except GLib.Error as e:
            answer(error=e.message)

    state["view"].get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)


def next_command():
    global busy
    if busy or not queue:
        return False
    busy = True
    c = queue.pop(0)
    try:
        if c["cmd"] == "open":
            open_window(c)
        elif c["cmd"] == "eval":
            run_js(c)
        elif c["cmd"] == "shot":
            shot(c)
        elif c["cmd"] == "quit":
            close_window()
            Gtk.main_quit()
        elif c["cmd"] == "close":
            close_window()
            answer(True)
        else:
            answer(error="unknown command " + str(c.get("cmd")))
    except Exception as e:  # a bad command answers, the driver stays up
        answer(error=repr(e))
    return False


pending = b""


def on_stdin(fd, _condition):
    global pending
    chunk = os.read(fd, 65536)
    if not chunk:
        queue.append({"cmd": "quit"})
        GLib.idle_add(next_command)
        return False
    pending += chunk
    *lines, pending = pending.split(b"\n")
    for line in lines:
        if line.strip():
            queue.append(json.loads(line))
    GLib.idle_add(next_command)
    return True


GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
Gtk.main()

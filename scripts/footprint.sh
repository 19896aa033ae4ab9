#!/usr/bin/env bash
# The launcher's footprint, measured as the local run has it (scripts/local-stand-ins.sh): the
# release build against the stand-ins, with a saved login so that it boosts by itself at start,
# under Xvfb when there is no display. It prints the time from the process's start to the
# page's first paint in the window, then hides the window as its close button does, lets the
# boost settle and measures the launcher's own process over 60 s: its share of one core, its
# resident and proportional memory, its threads (by name) and their wake-ups (context
# switches of all its threads), and which GL libraries it and its children have mapped. It
# ends with one line per figure:
#   figure launcher_cpu_percent, figure launcher_rss_mb, figure launcher_pss_mb,
#   figure launcher_threads, figure launcher_wakeups_per_s, figure first_paint_ms
# Where the wake-ups come from with the window hidden: the multipath session's tick and pings;
# the runtime, the HTTP thread and the blocking pool for the monitor's passes; and the web
# engine's threads in this process ("main", "ReceiveQueue" and its unnamed ones, listed under
# the program's name; one of them is its allocator's scavenger, every 100 ms while memory is
# being freed), which follow the hidden page's own poll: the engine tells this process of every
# request the page makes, and its hidden-page timer alignment turns the 1.5 s poll into 2 s.
# Settings: TW_FOOTPRINT_SECONDS (60), TARNWICK_RUN_DIR (build/footprint).
# Usage: scripts/footprint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run=${TARNWICK_RUN_DIR:-$root/build/footprint}
seconds=${TW_FOOTPRINT_SECONDS:-60}
say() { echo "footprint: $*"; }

# shellcheck source=scripts/local-stand-ins.sh
source scripts/local-stand-ins.sh
tw_local_claim "$run" || exit 1

say "installing what is missing"
bash scripts/install-deps.sh
say "building the program and the stand-ins (release)"
mkdir -p build
bash scripts/build.sh release tarnwick tw_singbox tw_ui_folder tarnwick-relay tarnwick-service tarnwick-game >build/footprint-build.log 2>&1 ||
  { tail -n 30 build/footprint-build.log >&2; exit 1; }

say "starting the stand-ins"
# A fresh run folder: a first start, as a user's first start after signing in once. The claim
# on it stays.
find "$run" -mindepth 1 -maxdepth 1 ! -name run.lock -exec rm -rf {} +
tw_local_init "$root/build/release" "$run"
trap tw_local_stop EXIT
trap 'exit 130' INT TERM
tw_local_start_stand_ins
tw_local_program_env
[ -x "$TW_BUILD/tools/service/tarnwick-service" ] && [ -n "$TW_RELAY_PEM" ] ||
  { say "this build lacks the service or relay stand-in: nothing would boost" >&2; exit 1; }

# The login the service stand-in hands out, as the keyring keeps it after a remembered sign-in:
# e-mail, login user and login secret, one a line, in a file of the owner's until the keyring has it.
login=$(head -n1 "$TW_LOGINS")
(umask 077 && printf '%s\n%s\n%s\n' "$TW_EMAIL" "${login%%:*}" "${login#*:}" >"$run/credential")
export TW_FOOTPRINT_RUN=$run TW_FOOTPRINT_SECONDS=$seconds TW_FOOTPRINT_PROGRAM=$TW_APP/tarnwick
export TW_FOOTPRINT_CONTROLLER=127.0.0.1:$TW_CLASH_PORT

say "starting the program with a saved login (its output: $run/program.log)"
# A session bus and an unlocked keyring of its own, holding the saved login; the measurement
# starts the program inside it and ends it again.
inner=(sh -c 'printf "tarnwick-local" | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  secret-tool store --label=Tarnwick service Tarnwick user relay-login <"$TW_FOOTPRINT_RUN/credential" &&
  rm -f "$TW_FOOTPRINT_RUN/credential" &&
  exec python3 - <"$TW_FOOTPRINT_RUN/measure.py"')
cat >"$run/measure.py" <<'PY'
# Starts the program, watches its window for the first paint, hides it, waits for the boost
# and measures the process. X11 through ctypes: nothing to install.
import ctypes, ctypes.util, json, os, signal, subprocess, sys, time, urllib.request

run = os.environ["TW_FOOTPRINT_RUN"]
seconds = float(os.environ["TW_FOOTPRINT_SECONDS"])
controller = os.environ["TW_FOOTPRINT_CONTROLLER"]
tick = os.sysconf("SC_CLK_TCK")

x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x.XFree.argtypes = [ctypes.c_void_p]
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
x.XDestroyImage.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]

class Image(ctypes.Structure):  # the leading fields of XImage
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

# A window that goes away between two calls is no reason to end.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x.XSetErrorHandler(ERROR_HANDLER)
display = x.XOpenDisplay(None)
if not display:
    sys.exit("footprint: cannot open the display")
root = x.XDefaultRootWindow(display)

def windows(parent, depth=0):
    r, p, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x.XQueryTree(display, parent, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n)):
        return []
    found = [children[i] for i in range(n.value)]
    if children:
        x.XFree(children)
    out = []
    for w in found:
        out.append(w)
        if depth < 3:
            out.extend(windows(w, depth + 1))
    return out

def program_window():
    """The viewable window titled "Tarnwick", the largest if several."""
    best, area = None, 0
    for w in windows(root):
        name = ctypes.c_char_p()
        if not x.XFetchName(display, w, ctypes.byref(name)) or not name.value:
            continue
        title = name.value
        x.XFree(name)
        if title != b"Tarnwick":
            continue
        a = WindowAttributes()
        if x.XGetWindowAttributes(display, w, ctypes.byref(a)) and a.map_state == 2 and a.width * a.height > area:
            best, area = (w, a.width, a.height), a.width * a.height
    return best

def capture(w, width, height):
    """The window's pixels as 32-bit values, row by row (none when it cannot be read)."""
    img = x.XGetImage(display, w, 0, 0, width, height, 0xFFFFFFFF, 2)
    if not img:
        return None
    i = Image.from_address(img)
    try:
        if i.bits_per_pixel != 32 or i.bytes_per_line != 4 * width:
            return None
        return ctypes.string_at(i.data, i.bytes_per_line * i.height)
    finally:
        x.XDestroyImage(img)

def save_ppm(path, pixels, width, height):
    rgb = bytearray()
    for v in memoryview(pixels).cast("I"):
        rgb += bytes(((v >> 16) & 255, (v >> 8) & 255, v & 255))
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + bytes(rgb))

def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime

def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out

def context_switches(pid):
    """Voluntary and involuntary context switches of each of the process's threads so far, by
    thread id: (name, count). The main thread is "main"; a thread that names itself not keeps
    the name of the one that started it (the web engine's unnamed ones: the program's)."""
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            st = status(f"{pid}/task/{t}")
        except OSError:
            continue  # a thread that ended meanwhile
        name = "main" if t == str(pid) else st["Name"]
        out[t] = (name, int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"]))
    return out

def wakeups_by_name(before, after, span):
    """Wake-ups a second per thread name over the span; a thread that came meanwhile counts whole."""
    by_name = {}
    for t, (name, n) in after.items():
        by_name[name] = by_name.get(name, 0) + n - before.get(t, (name, 0))[1]
    return {name: n / span for name, n in by_name.items()}

def pss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    return 0.0

GL_NAMES = ("libGL", "libEGL", "libGLX", "libGLdispatch", "libgbm", "_dri.so", "libgallium", "libLLVM", "swrast")

def gl_libraries(pid):
    """GL libraries in the process's maps, file name to resident MB."""
    out, current = {}, None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5:
                    path = fields[5] if len(fields) > 5 else ""
                    name = os.path.basename(path)
                    current = name if any(g in name for g in GL_NAMES) else None
                    if current:
                        out.setdefault(current, 0.0)
                elif current and fields[0] == "Rss:":
                    out[current] += int(fields[1]) / 1024
    except OSError:
        pass
    return out

def descendants(pid):
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(p))
    out, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return sorted(out)

def describe_gl(pid):
    libs = gl_libraries(pid)
    if not libs:
        return "none"
    return ", ".join(f"{n} {mb:.1f} MB" for n, mb in sorted(libs.items())) + f" (together {sum(libs.values()):.1f} MB resident)"

def thread_names(pid):
    names = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return ", ".join(f"{n} {c}" if c > 1 else n for n, c in sorted(names.items()))

def boosting():
    """sing-box runs with the multipath selector in place: the boost start has got that far."""
    secret = open(os.path.join(os.environ["XDG_DATA_HOME"], "com.tarnwick.app", "ui-secret")).read().strip()
    req = urllib.request.Request(f"http://{controller}/proxies", headers={"Authorization": f"Bearer {secret}"})
    try:
        with urllib.request.urlopen(req, timeout=1) as r:
            return "(multipath)" in r.read().decode()
    except Exception:
        return False

def wait_for(what, cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if program.poll() is not None:
            sys.exit(f"footprint: the program ended (status {program.returncode}) while waiting for {what}")
        if cond():
            return True
        time.sleep(0.005)
    sys.exit(f"footprint: no {what} within {limit:.0f} s")

log = open(os.path.join(run, "program.log"), "w")
start = time.monotonic()
program = subprocess.Popen([os.environ["TW_FOOTPRINT_PROGRAM"]], stdout=log, stderr=subprocess.STDOUT,
                           start_new_session=True)
try:
    painted = [None]
    def page_painted():
        # A blank window (no page yet) has one or two colours; the page's text and shades many.
        w = program_window()
        pixels = capture(*w) if w else None
        if pixels is None or len(set(memoryview(pixels).cast("I")[::7])) < 16:
            return False
        painted[0] = (time.monotonic(), pixels, w[1], w[2])
        return True
    wait_for("first paint of the page", page_painted, 60)
    first_paint_ms = (painted[0][0] - start) * 1000
    save_ppm(os.path.join(run, "first-paint.ppm"), *painted[0][1:])
    print(f"footprint: first paint {first_paint_ms:.0f} ms after the process started "
          f"(the frame it saw: {run}/first-paint.ppm)")

    wait_for("boost", boosting, 90)
    # The close button: the window hides, the program goes on.
    w = program_window()
    if w:
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = w[0]
        ev.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        ev.xclient.l[1] = 0  # CurrentTime
        x.XSendEvent(display, w[0], 0, 0, ctypes.byref(ev))
        x.XSync(display, 0)
    wait_for("hidden window", lambda: program_window() is None, 10)
    # The rest of the start (probes, "on", the first monitor passes) before the window opens.
    time.sleep(5)

    pid = program.pid
    t0, c0, w0 = time.monotonic(), cpu_ticks(pid), context_switches(pid)
    time.sleep(seconds)
    t1, c1, w1 = time.monotonic(), cpu_ticks(pid), context_switches(pid)
    st = status(pid)
    pss = pss_mb(pid)
    if not boosting():
        sys.exit("footprint: the boost ended during the measurement (see the program's log)")
    cpu = (c1 - c0) / tick / (t1 - t0) * 100
    by_thread = wakeups_by_name(w0, w1, t1 - t0)
    wakeups = sum(by_thread.values())
    rss_mb = int(st["VmRSS"].split()[0]) / 1024
    threads = int(st["Threads"])
    print(f"footprint: over {t1 - t0:.0f} s boosting with the window hidden: {cpu:.2f} % of one core, "
          f"{rss_mb:.1f} MB resident ({pss:.1f} MB proportional), {threads} threads, {wakeups:.1f} wake-ups a second")
    print(f"footprint: threads by name: {thread_names(pid)}")
    print("footprint: wake-ups a second by thread: " +
          ", ".join(f"{n} {w:.1f}" for n, w in sorted(by_thread.items(), key=lambda i: -i[1])))
    print(f"footprint: GL libraries in the launcher: {describe_gl(pid)}")
    for kid in descendants(pid):
        try:
            kst = status(kid)
        except OSError:
            continue
        print(f"footprint: child {kst['Name']} {int(kst.get('VmRSS', '0 kB').split()[0]) / 1024:.1f} MB resident, "
              f"GL libraries: {describe_gl(kid)}")
    print(f"figure launcher_cpu_percent {cpu:.2f}")
    print(f"figure launcher_rss_mb {rss_mb:.1f}")
    print(f"figure launcher_pss_mb {pss:.1f}")
    print(f"figure launcher_threads {threads}")
    print(f"figure launcher_wakeups_per_s {wakeups:.1f}")
    print(f"figure first_paint_ms {first_paint_ms:.0f}")
finally:
    # The program and what it started (its own process group).
    try:
        os.killpg(program.pid, signal.SIGTERM)
        program.wait(timeout=20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
PY
# Always a bus and keyring of its own, even beside a desktop session: the saved login stays
# out of the user's keyring.
dbus-run-session -- "${inner[@]}"

#!/usr/bin/env python3
"""The tray in a real tray host: Xvfb with xfce4-panel holding only its status tray
plugin (its layout read from an xfconf XML file under a temporary XDG_CONFIG_HOME) and
dunst for notifications, all on a private display and session bus. The program's ring
shows in the panel and follows the reports, its menu opens on a click, and a poor
connection raises an alert that dunst shows. A notification daemon that never answers
holds up neither the ring nor the program's end; a panel that starts late shows the
last report at once. Screenshots go to $ORVANE_ARTIFACTS."""

import glob
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tray_session as ts  # noqa: E402
from tray_session import e2e  # noqa: E402
from orvane_e2e import set_echo_ignored  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])
ts.private_session_bus()

suite = e2e.Suite()

# Program: Debian package.
TOOLS = {"Xvfb": "xvfb", "xfce4-panel": "xfce4-panel", "import": "imagemagick", "convert": "imagemagick",
         "dunst": "dunst", "notify-send": "libnotify-bin", "xdotool": "xdotool", "dbus-send": "dbus"}

WIDTH, HEIGHT, PANEL_SIZE = 640, 400, 40
# The status tray's icons at the panel size above: its default.
ICON_SIZE = 22

# The ring's arc colours (src/tray/icons.cpp).
LEVEL_COLOURS = {
    "Excellent": (46, 204, 113),
    "Good": (52, 172, 224),
    "Fair": (241, 196, 15),
    "Poor": (230, 126, 34),
}

# One panel along the top edge with the status tray plugin alone, its icons at the size
# given.
PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="icon-size" type="uint" value="%d"/>
    </property>
  </property>
</channel>
"""

# Every notification runs the record script, which appends summary \037 body \036.
DUNSTRC = """[global]
    width = 300
    height = 150
    origin = top-right
    offset = 10x%d
    font = Monospace 9
[record]
    summary = "*"
    script = %%s
""" % (PANEL_SIZE + 20)

RECORD_SCRIPT = """printf '%%s\\037%%s\\036' "$DUNST_SUMMARY" "$DUNST_BODY" >>'%s'
"""


def xfconfd():
    found = glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")
    return found[0] if found else None


def require_tools():
    missing = sorted({package for tool, package in TOOLS.items() if shutil.which(tool) is None})
    if xfconfd() is None:
        missing.append("xfconf")
    if missing:
        e2e.skip("missing Debian packages for a real tray host: %s" % " ".join(missing))


def artifacts_dir():
    path = os.environ.get("ORVANE_ARTIFACTS") or os.path.join(e2e.source_dir(), "build", "artifacts")
    os.makedirs(path, exist_ok=True)
    return path


class Desktop:
    """Xvfb, xfconfd (from which the panel reads its layout), the panel and dunst, each
    logging to a file under `root`; close() ends them in the reverse order. Without
    `panel` the panel waits for start_panel(); without `dunst` no notification daemon
    runs."""

    def __init__(self, root, panel=True, dunst=True, panel_size=PANEL_SIZE, icon_size=ICON_SIZE):
        self.root = root
        self.procs = []
        self.panel_size = panel_size
        config = os.path.join(root, "config")
        channel_dir = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel_dir)
        with open(os.path.join(channel_dir, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML % (panel_size, icon_size))
        self.notifications_log = os.path.join(root, "notifications")
        record = os.path.join(root, "record.sh")
        e2e.write_program(record, RECORD_SCRIPT % self.notifications_log)
        dunstrc = os.path.join(root, "dunstrc")
        with open(dunstrc, "w") as f:
            f.write(DUNSTRC % record)

        # NO_AT_BRIDGE: no accessibility bus is started for the panel.
        self.env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=config, NO_AT_BRIDGE="1")
        try:
            self.display = self._start_x()
            self.env["DISPLAY"] = self.display
            self._spawn("xfconfd", [xfconfd()])
            if panel:
                self.start_panel()
            if dunst:
                self._spawn("dunst", ["dunst", "-config", dunstrc])
        except BaseException:
            self.close()
            raise

    def start_panel(self):
        self._spawn("panel", ["xfce4-panel", "--disable-wm-check"])
        host = ts.eventually(lambda: self.watcher("IsStatusNotifierHostRegistered"),
                             lambda out: "boolean true" in out, bound=30)
        assert "boolean true" in host, "the panel's status tray never came up\n" + self.logs()

    def _start_x(self):
        """Starts Xvfb on a display number it picks itself; returns ":N"."""
        r, w = os.pipe()
        try:
            self._spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                                 "-nolisten", "tcp"], pass_fds=(w,))
            os.close(w)
            w = None
            number = b""
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                assert left > 0 and select.select([r], [], [], left)[0], "Xvfb gave no display\n" + self.logs()
                chunk = os.read(r, 16)
                assert chunk, "Xvfb ended\n" + self.logs()
                number += chunk
            return ":" + number.decode().strip()
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

    def _spawn(self, name, argv, **kw):
        with open(os.path.join(self.root, name + ".log"), "wb") as log:
            self.procs.append((name, subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                                      stderr=subprocess.STDOUT, **kw)))

    def logs(self):
        out = []
        for name, _ in self.procs:
            with open(os.path.join(self.root, name + ".log"), errors="replace") as f:
                out.append("--- %s:\n%s" % (name, f.read()))
        return "\n".join(out)

    def watcher(self, prop):
        """A property of the panel's status-notifier watcher as dbus-send prints it."""
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                            "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                            "string:org.kde.StatusNotifierWatcher", "string:" + prop],
                           capture_output=True, text=True, timeout=30)
        return r.stdout

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30)

    def notifications(self):
        """(summary, body) of every notification dunst received so far."""
        try:
            with open(self.notifications_log) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [tuple(record.split("\037", 1)) for record in text.split("\036") if record]

    def close(self):
        for _, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def pixels(path, x, y, w, h):
    """{(x, y): (r, g, b)} of the given area of the image at `path`."""
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
                          "txt:-"], check=True, capture_output=True, text=True, timeout=30).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
        if m:
            px, py, r, g, b = map(int, m.groups())
            found[(x + px, y + py)] = (r, g, b)
    return found


def icon_box(desktop, path):
    """The box of whatever is drawn on the panel strip, which is otherwise one colour."""
    strip = pixels(desktop.screenshot(path), 0, 0, WIDTH, desktop.panel_size - 2)
    background = strip[(WIDTH - 1, 1)]
    drawn = [p for p, c in strip.items() if max(abs(a - b) for a, b in zip(c, background)) > 40]
    return bounding_box(drawn) if drawn else None


def bounding_box(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def near(colour, want, tolerance=24):
    return all(abs(c - w) <= tolerance for c, w in zip(colour, want))


def ring(desktop, path):
    """The icon in the panel strip: (box, set of level names whose arc colour shows in
    it), or (None, set()) when no icon is drawn. The panel is light; the ring's disc
    and track are dark."""
    strip = pixels(desktop.screenshot(path), 0, 0, WIDTH, desktop.panel_size)
    dark = [p for p, c in strip.items() if max(c) < 100]
    if len(dark) < 20:
        return None, set()
    box = bounding_box(dark)
    inside = [c for p, c in strip.items() if box[0] <= p[0] <= box[2] and box[1] <= p[1] <= box[3]]
    return box, {level for level, want in LEVEL_COLOURS.items() if sum(near(c, want) for c in inside) >= 3}


def drawn_below_panel(desktop, path):
    """The box of what is drawn on the bare (black) screen below the panel, or None."""
    below = pixels(desktop.screenshot(path), 0, desktop.panel_size + 2, WIDTH, HEIGHT - desktop.panel_size - 2)
    drawn = [p for p, c in below.items() if max(c) > 40]
    return bounding_box(drawn) if len(drawn) > 50 else None


def settled(desktop, path, bound=10):
    """Screenshots to `path` until two in a row are the same, so that a picture shows a
    window drawn whole; returns the path."""
    previous = None
    deadline = time.monotonic() + bound
    while True:
        with open(desktop.screenshot(path), "rb") as f:
            current = f.read()
        if current == previous or time.monotonic() > deadline:
            return path
        previous = current


@suite.test
def ring_menu_and_alert_in_a_real_panel():
    e2e.require_netns()
    require_tools()
    shots = artifacts_dir()
    with tempfile.TemporaryDirectory() as root:
        desktop = Desktop(root)
        try:
            # The real notify-send (to dunst); a recording stand-in for the browser.
            with ts.tray_mode(peer=False, interval="5s", fakes=("xdg-open",), display=desktop.display) as run:
                p = run.p
                item = "org.kde.StatusNotifierItem-%d-" % p.proc.pid
                items = ts.eventually(lambda: desktop.watcher("RegisteredStatusNotifierItems"),
                                      lambda out: item in out, bound=30)
                assert item in items, items + "\n" + p.dump()

                # Until the first report the tray shows the offline cross; then the ring.
                scratch = os.path.join(root, "shot.png")
                box, levels = ts.eventually(lambda: ring(desktop, scratch),
                                            lambda r: r[1] & {"Excellent", "Good", "Fair"}, bound=30)
                assert box and levels & {"Excellent", "Good", "Fair"}, (box, levels, p.dump())
                shutil.copy(scratch, os.path.join(shots, "panel-ring.png"))

                # A click on the icon opens the menu below the panel.
                centre = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
                menu = None
                deadline = time.monotonic() + 30
                while menu is None and time.monotonic() < deadline:
                    desktop.xdotool("mousemove", str(centre[0]), str(centre[1]), "click", "1")
                    menu = ts.eventually(lambda: drawn_below_panel(desktop, scratch), lambda b: b is not None,
                                         bound=3)
                assert menu is not None, "no menu opened\n" + desktop.logs()
                # Seven entries and four dividers make a tall menu.
                assert menu[3] - menu[1] > 100, menu
                settled(desktop, os.path.join(shots, "panel-menu.png"))
                # Escape closes it; the pointer leaves, so that no tooltip shows either.
                desktop.xdotool("key", "Escape", "mousemove", str(WIDTH - 1), str(HEIGHT - 1))
                assert ts.eventually(lambda: drawn_below_panel(desktop, scratch), lambda b: b is None, bound=10) \
                    is None, "the menu did not close"

                # Resting on the icon shows the tooltip below it, on the left.
                desktop.xdotool("mousemove", str(centre[0]), str(centre[1]))
                tip = ts.eventually(lambda: drawn_below_panel(desktop, scratch), lambda b: b is not None, bound=15)
                assert tip is not None and tip[0] < WIDTH // 2, ("no tooltip", tip)
                settled(desktop, os.path.join(shots, "panel-tooltip.png"))
                desktop.xdotool("mousemove", str(WIDTH - 1), str(HEIGHT - 1))
                assert ts.eventually(lambda: drawn_below_panel(desktop, scratch), lambda b: b is None, bound=10) \
                    is None, "the tooltip did not go"

                # Without echo replies only DNS and TTFB score, less the penalty: Poor, and
                # an alert for every such cycle.
                set_echo_ignored(True)
                try:
                    alerts = ts.eventually(desktop.notifications,
                                           lambda n: any(s == "Orvane Alert" for s, _ in n), bound=40)
                    alert = [body for summary, body in alerts if summary == "Orvane Alert"]
                    assert alert and alert[0].startswith("Internet: Poor"), (alerts, p.dump())
                    shown = ts.eventually(lambda: drawn_below_panel(desktop, scratch), lambda b: b is not None,
                                          bound=10)
                    assert shown is not None and shown[0] > WIDTH // 3 and shown[2] > WIDTH - 40, \
                        ("no popup at the top right", shown)
                    box, levels = ts.eventually(lambda: ring(desktop, scratch), lambda r: "Poor" in r[1], bound=20)
                    assert "Poor" in levels, levels
                    settled(desktop, os.path.join(shots, "panel-alert.png"))
                finally:
                    set_echo_ignored(False)

                assert p.stop(signal.SIGTERM) == 0
                msgs = p.messages()
                assert msgs.index("Received shutdown signal") < msgs.index("Orvane stopped"), msgs
                assert not any(m.startswith("[tray]") for m in msgs), msgs
                # Score-line changes left the panel with nothing to complain of.
                assert "Unable to replace properties" not in desktop.logs(), desktop.logs()
        finally:
            desktop.close()


class HungNotifier(ts.TrayPeer):
    """A notification daemon that owns its name on the session bus and never answers
    (tray_peer hung-notifier); calls() lists the methods it was called with, one call a
    notify-send, which waits there."""

    def __init__(self):
        super().__init__(args=("hung-notifier",))
        self._calls = []

    def calls(self):
        while True:
            try:
                line = self._lines.get_nowait()
            except queue.Empty:
                return list(self._calls)
            if line and line.startswith("call "):
                self._calls.append(line[len("call "):])


@suite.test
def a_hung_notifier_holds_up_neither_the_ring_nor_the_end():
    e2e.require_netns()
    require_tools()
    shots = artifacts_dir()
    with tempfile.TemporaryDirectory() as root:
        desktop = Desktop(root, dunst=False)
        notifier = None
        try:
            notifier = HungNotifier()
            with ts.tray_mode(peer=False, interval="5s", fakes=("xdg-open",), display=desktop.display) as run:
                p = run.p
                scratch = os.path.join(root, "shot.png")
                # Poor reports raise alerts, which the daemon takes and never answers;
                # the second comes once the first notify-send has been ended.
                set_echo_ignored(True)
                try:
                    alerts = ts.eventually(notifier.calls, lambda n: len(n) >= 2, bound=60)
                    assert len(alerts) >= 2, (alerts, p.dump())
                    box, levels = ts.eventually(lambda: ring(desktop, scratch), lambda r: "Poor" in r[1], bound=20)
                    assert "Poor" in levels, (levels, p.dump())
                finally:
                    set_echo_ignored(False)
                # The next good report shows at once, alerts still hanging: the ring
                # follows the log's report lines, not the notifier.
                mark = len(p.lines())
                _, level = ts.quality_line(p, start=mark)
                while level.startswith("Poor"):
                    mark = len(p.lines())
                    _, level = ts.quality_line(p, start=mark)
                name = level.split()[0]
                # Well before the 25 s a notifier's call may wait for its answer.
                box, levels = ts.eventually(lambda: ring(desktop, scratch),
                                            lambda r: name in r[1] and "Poor" not in r[1], bound=10)
                assert name in levels and "Poor" not in levels, (level, levels, p.dump())
                settled(desktop, os.path.join(shots, "panel-hung-notifier.png"))

                # SIGTERM ends it, the notifier still hung, without the notifier's wait;
                # at most the alert already on its way as the signal came reaches it.
                asked = len(notifier.calls())
                assert p.stop(signal.SIGTERM, timeout=10) == 0
                msgs = p.messages()
                assert msgs.index("Received shutdown signal") < msgs.index("Orvane stopped"), msgs
                assert len(notifier.calls()) <= asked + 1, (asked, notifier.calls())
        finally:
            if notifier:
                notifier.close()
            desktop.close()


@suite.test
def a_panel_that_starts_late_shows_the_last_report():
    e2e.require_netns()
    require_tools()
    shots = artifacts_dir()
    with tempfile.TemporaryDirectory() as root:
        desktop = Desktop(root, panel=False)
        try:
            # One report, long before any tray host shows up.
            with ts.tray_mode(peer=False, interval="1h", fakes=("xdg-open",), display=desktop.display) as run:
                p = run.p
                _, level = ts.quality_line(p)
                p.wait_line(r"\[tray\] no status-notifier watcher")
                desktop.start_panel()
                item = "org.kde.StatusNotifierItem-%d-" % p.proc.pid
                items = ts.eventually(lambda: desktop.watcher("RegisteredStatusNotifierItems"),
                                      lambda out: item in out, bound=30)
                assert item in items, items + "\n" + p.dump()
                scratch = os.path.join(root, "shot.png")
                name = level.split()[0]
                box, levels = ts.eventually(lambda: ring(desktop, scratch), lambda r: name in r[1], bound=20)
                assert name in levels, (level, levels, p.dump())
                settled(desktop, os.path.join(shots, "panel-late.png"))
                # Shown from the report made before the panel came: no other was made.
                assert sum("[quality] " in m for m in p.messages()) == 1, p.messages()
                assert p.stop(signal.SIGTERM) == 0
        finally:
            desktop.close()


@suite.test
def the_ring_ends_blend_with_the_arc_at_22_and_48_px():
    """Screenshots of the ring at the two sizes a panel commonly gives it, for the eye;
    the pixels of the round ends are checked on the icon itself (icons_test). A slow
    HTTP peer keeps the score short of full, so that the arc has two ends to see."""
    e2e.require_netns()
    require_tools()
    shots = artifacts_dir()
    for icon_size in (22, 48):
        with tempfile.TemporaryDirectory() as root, DnsResponder() as dns, HttpFixture(status=204) as web:
            web.set(delay_ms=400)
            desktop = Desktop(root, dunst=False, panel_size=icon_size + 8, icon_size=icon_size)
            try:
                with ts.tray_mode(peer=False, interval="1h", fakes=("xdg-open", "notify-send"),
                                  display=desktop.display, peers=(dns, web)) as run:
                    p = run.p
                    _, level = ts.quality_line(p)
                    name = level.split()[0]
                    scratch = os.path.join(root, "shot.png")
                    box, levels = ts.eventually(lambda: ring(desktop, scratch), lambda r: name in r[1], bound=30)
                    assert box and name in levels, (level, box, levels, p.dump())
                    drawn = icon_box(desktop, scratch)
                    side = max(drawn[2] - drawn[0], drawn[3] - drawn[1]) + 1
                    assert abs(side - icon_size) <= 2, (icon_size, drawn)
                    settled(desktop, os.path.join(shots, "panel-ring-%dpx.png" % icon_size))
                    assert p.stop(signal.SIGTERM) == 0
            finally:
                desktop.close()


if __name__ == "__main__":
    suite.run(sys.argv[1:])  # names of tests to run; all when none are given

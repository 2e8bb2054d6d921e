#!/usr/bin/python3
"""Drives one running application from outside through the accessibility bus.

Started by the end-to-end tests (tests/support/app_driver.cpp) on the test's
private D-Bus session and virtual display. It reads one JSON request per line
on stdin and answers one JSON line on stdout, so the test stays in charge of
every wait. Controls are found by accessible name only, as assistive software
finds them; nothing reaches into the application's objects.

Requests (every one carries "op"):
  {"op": "attach", "pid": N, "timeout_ms": T}   wait until the process shows
                                                 a window on the bus
  {"op": "find", "name": S}                      the showing control named S
  {"op": "wait", "name": S, "timeout_ms": T}     wait until it shows
  {"op": "gone", "name": S, "timeout_ms": T}     wait until none shows
  {"op": "press", "name": S}                     its default action
  "prefix": true on find / wait / press matches names that start with S
  (a name that carries a changing figure, such as an account id)
  {"op": "names"}                                names of every showing node
  {"op": "menu", "path": [S, ...]}               a menu bar item by its path
  {"op": "shot", "path": P}                      the window's pixels, raw
Answers: {"ok": true, ...} or {"ok": false, "error": "..."}; a request's
"id", when it has one, comes back in its answer, so a test that stopped
waiting for an answer can tell a late one from the answer it waits for.
"""
import ctypes
import ctypes.util
import json
import os
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The action calls used here work on the Atspi of Debian 12 and later alike.
warnings.filterwarnings("ignore", category=DeprecationWarning)

POLL_S = 0.1
PRESS_RETRY_S = 5.0
# Action names Qt gives a control's main action, most specific first.
PRESS_ACTIONS = ("press", "click", "activate", "toggle", "showmenu")


class Failure(Exception):
    pass


def _pump():
    """Lets libatspi take in the bus's events (new applications, changed
    names); without a turning main loop its cache never learns of them."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class Driver:
    def __init__(self):
        self.app = None

    # ---- the tree ----
    def _children(self, node):
        try:
            count = node.get_child_count()
        except Exception:
            return []
        out = []
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                out.append(child)
        return out

    @staticmethod
    def _showing(node):
        try:
            return node.get_state_set().contains(Atspi.StateType.SHOWING)
        except Exception:
            return False

    def _walk(self, node, showing_only=True):
        stack = [node]
        while stack:
            current = stack.pop()
            if showing_only and current is not self.app and not self._showing(current):
                continue
            yield current
            stack.extend(reversed(self._children(current)))

    def _require_app(self):
        if self.app is None:
            raise Failure("not attached")
        return self.app

    def _named(self, name, prefix=False):
        app = self._require_app()
        _pump()
        if prefix:
            return [n for n in self._walk(app) if _name(n).startswith(name)]
        return [n for n in self._walk(app) if _name(n) == name]

    def _window(self):
        app = self._require_app()
        for child in self._children(app):
            if self._showing(child):
                return child
        raise Failure("the application shows no window")

    # ---- requests ----
    def attach(self, pid, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        while time.monotonic() < deadline:
            _pump()
            desktop = Atspi.get_desktop(0)
            # The desktop's list of applications is cached from the first
            # look; a program that registers later must be asked for anew.
            try:
                desktop.clear_cache()
            except Exception:
                pass
            for app in self._children(desktop):
                try:
                    if app.get_process_id() == pid and any(self._showing(w) for w in self._children(app)):
                        # Ask the program every time: texts change under us.
                        try:
                            app.set_cache_mask(Atspi.Cache.NONE)
                        except Exception:
                            pass
                        self.app = app
                        return {"name": _name(app)}
                except Exception:
                    continue
            time.sleep(POLL_S)
        raise Failure("process %d never showed a window on the accessibility bus" % pid)

    def find(self, name, prefix=False):
        found = self._named(name, prefix)
        if not found:
            raise Failure("no showing control named %r" % name)
        return _describe(found[0])

    def wait(self, name, timeout_ms, prefix=False):
        deadline = time.monotonic() + timeout_ms / 1000.0
        while True:
            found = self._named(name, prefix)
            if found:
                return _describe(found[0])
            if time.monotonic() >= deadline:
                raise Failure("no control named %r showed within %d ms" % (name, timeout_ms))
            time.sleep(POLL_S)

    def gone(self, name, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        while self._named(name):
            if time.monotonic() >= deadline:
                raise Failure("a control named %r still shows after %d ms" % (name, timeout_ms))
            time.sleep(POLL_S)
        return {}

    def press(self, name, prefix=False):
        # A screen rebuilt between the look-up and the press leaves a dead
        # accessible behind: look it up again, for a short while.
        deadline = time.monotonic() + PRESS_RETRY_S
        while True:
            try:
                found = self._named(name, prefix)
                if not found:
                    raise Failure("no showing control named %r" % name)
                # Pages stack: the one under the top page still counts as
                # showing, and a label may carry its control's name. The
                # top page comes last in the tree; a label has no action.
                pressable = [n for n in found if _action_count(n) > 0]
                node = pressable[-1] if pressable else found[-1]
                if not node.get_state_set().contains(Atspi.StateType.ENABLED):
                    raise Failure("the control named %r is disabled" % name)
                description = _describe(node)
            except GLib.Error:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(POLL_S)
                continue
            try:
                _do_main_action(node, name)
            except GLib.Error:
                # The action ran and closed the control's screen before the
                # answer came back: pressed all the same.
                pass
            return description

    def names(self):
        app = self._require_app()
        _pump()
        return {"names": [n for n in (_name(x) for x in self._walk(app)) if n]}

    def menu(self, path):
        # Menus are not showing until opened, so the walk takes every node.
        node = self._require_app()
        for step in path:
            matches = [n for n in self._walk(node, showing_only=False) if n is not node and _name(n) == step]
            if not matches:
                raise Failure("no menu entry %r" % step)
            node = matches[0]
        _do_main_action(node, "/".join(path))
        return {}

    def shot(self, path):
        window = self._window()
        box = window.get_extents(Atspi.CoordType.SCREEN)
        width, height = _grab(box.x, box.y, box.width, box.height, path)
        return {"width": width, "height": height}


def _name(node):
    try:
        return node.get_name() or ""
    except Exception:
        return ""


def _describe(node):
    states = node.get_state_set()
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return {
        "role": node.get_role_name(),
        "enabled": states.contains(Atspi.StateType.ENABLED),
        "description": node.get_description() or "",
        "box": [box.x, box.y, box.width, box.height],
    }


def _action_count(node):
    try:
        actions = node.get_action_iface()
        return actions.get_n_actions() if actions is not None else 0
    except Exception:
        return 0


def _do_main_action(node, label):
    try:
        actions = node.get_action_iface()
    except Exception:
        actions = None
    if actions is None:
        raise Failure("the control %r has no action" % label)
    count = actions.get_n_actions()
    names = [actions.get_action_name(i).lower().replace(" ", "") for i in range(count)]
    for wanted in PRESS_ACTIONS:
        if wanted in names:
            actions.do_action(names.index(wanted))
            return
    if count == 0:
        raise Failure("the control %r has no action" % label)
    actions.do_action(0)


class _XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


def _grab(x, y, width, height, path):
    """Writes "width height stride\\n" and the 32-bit pixels of a screen area."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XGetImage.restype = ctypes.POINTER(_XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display")
    try:
        x, y = max(0, x), max(0, y)
        image = xlib.XGetImage(display, xlib.XDefaultRootWindow(display), x, y, width, height,
                               0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            raise Failure("XGetImage failed")
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise Failure("unexpected pixel size %d" % img.bits_per_pixel)
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            with open(path, "wb") as out:
                out.write(b"%d %d %d\n" % (img.width, img.height, img.bytes_per_line))
                out.write(data)
            return img.width, img.height
        finally:
            xlib.XDestroyImage(image)
    finally:
        xlib.XCloseDisplay(display)


def main():
    driver = Driver()
    handlers = {
        "attach": lambda r: driver.attach(int(r["pid"]), int(r.get("timeout_ms", 10000))),
        "find": lambda r: driver.find(r["name"], bool(r.get("prefix"))),
        "wait": lambda r: driver.wait(r["name"], int(r.get("timeout_ms", 5000)), bool(r.get("prefix"))),
        "gone": lambda r: driver.gone(r["name"], int(r.get("timeout_ms", 5000))),
        "press": lambda r: driver.press(r["name"], bool(r.get("prefix"))),
        "names": lambda r: driver.names(),
        "menu": lambda r: driver.menu(list(r["path"])),
        "shot": lambda r: driver.shot(r["path"]),
    }
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request = {}
        try:
            request = json.loads(line)
            handler = handlers.get(request.get("op"))
            if handler is None:
                raise Failure("unknown request %r" % request.get("op"))
            answer = {"ok": True}
            answer.update(handler(request))
        except Failure as e:
            answer = {"ok": False, "error": str(e)}
        except Exception as e:  # a dead accessible, a bus hiccup
            answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        if isinstance(request, dict) and "id" in request:
            answer["id"] = request["id"]
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    os.environ.setdefault("NO_AT_BRIDGE", "1")
    sys.exit(main())

"""The few X11 requests the Linux driver needs, through libX11 with ctypes: window properties as a
window manager and a user see them, geometry on the screen, and the close request a window
manager sends. Errors (a window gone meanwhile) are results, never the end of the process."""

import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong

_ClientMessage = 33
_SubstructureRedirectMask = 1 << 20
_SubstructureNotifyMask = 1 << 19
_IsViewable = 2
_Success = 0


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", Window),
                ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

_lib.XOpenDisplay.restype = ctypes.c_void_p
_lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_lib.XDefaultRootWindow.restype = Window
_lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_lib.XInternAtom.restype = Atom
_lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_lib.XGetAtomName.restype = ctypes.c_void_p
_lib.XGetAtomName.argtypes = [ctypes.c_void_p, Atom]
_lib.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_lib.XFree.argtypes = [ctypes.c_void_p]
_lib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window),
                            ctypes.POINTER(Window), ctypes.POINTER(ctypes.POINTER(Window)),
                            ctypes.POINTER(ctypes.c_uint)]
_lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window,
                                      ctypes.POINTER(_XWindowAttributes)]
_lib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int,
                                       ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
_lib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                            ctypes.POINTER(_XEvent)]
_lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.XSetErrorHandler.restype = ctypes.c_void_p
_lib.XSetErrorHandler.argtypes = [_ErrorHandler]
_lib.XIconifyWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int]
_lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
_lib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window),
                                ctypes.POINTER(ctypes.c_int)]
_lib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]

_errors = []


@_ErrorHandler
def _on_error(_display, _event):
    # A window that went away between two requests is an ordinary outcome here.
    _errors.append(1)
    return 0


_lib.XSetErrorHandler(_on_error)


class Display:
    """One connection to the test's X server."""

    def __init__(self, name):
        self._d = _lib.XOpenDisplay(name.encode())
        if not self._d:
            raise OSError(f"cannot open X display {name}")
        self.root = _lib.XDefaultRootWindow(self._d)
        self._atoms = {}

    def close(self):
        if self._d:
            _lib.XCloseDisplay(self._d)
            self._d = None

    def screen_size(self):
        screen = _lib.XDefaultScreen(self._d)
        return _lib.XDisplayWidth(self._d, screen), _lib.XDisplayHeight(self._d, screen)

    def atom(self, name):
        if name not in self._atoms:
            self._atoms[name] = _lib.XInternAtom(self._d, name.encode(), 0)
        return self._atoms[name]

    def atom_name(self, atom):
        pointer = _lib.XGetAtomName(self._d, atom)
        if not pointer:
            return None
        name = ctypes.string_at(pointer).decode()
        _lib.XFree(pointer)
        return name

    def _sync(self):
        """True when no request since the last sync failed."""
        del _errors[:]
        _lib.XSync(self._d, 0)
        ok = not _errors
        del _errors[:]
        return ok

    def property(self, window, name, kind=0):
        """(type name, format, values) of a property: values is bytes for format 8 and a list
        of integers otherwise; None when the window has no such property (or is gone)."""
        actual_type = Atom()
        actual_format = ctypes.c_int()
        count = ctypes.c_ulong()
        after = ctypes.c_ulong()
        data = ctypes.c_void_p()
        del _errors[:]
        status = _lib.XGetWindowProperty(self._d, window, self.atom(name), 0, 1 << 20, 0, kind,
                                         ctypes.byref(actual_type), ctypes.byref(actual_format),
                                         ctypes.byref(count), ctypes.byref(after),
                                         ctypes.byref(data))
        if status != _Success or _errors or not actual_type.value:
            if data:
                _lib.XFree(data)
            return None
        try:
            if actual_format.value == 8:
                values = ctypes.string_at(data, count.value)
            elif actual_format.value == 16:
                values = list((ctypes.c_short * count.value).from_address(data.value))
            else:
                values = list((ctypes.c_ulong * count.value).from_address(data.value))
        finally:
            _lib.XFree(data)
        return self.atom_name(actual_type.value), actual_format.value, values

    def text(self, window, name):
        found = self.property(window, name)
        if found is None or found[1] != 8:
            return None
        return found[2].decode("utf-8", "replace")

    def title(self, window):
        title = self.text(window, "_NET_WM_NAME")
        return title if title is not None else self.text(window, "WM_NAME")

    def cardinals(self, window, name):
        found = self.property(window, name)
        return None if found is None else found[2]

    def atoms(self, window, name):
        """The names in an ATOM[] property, [] when it is not there."""
        found = self.property(window, name)
        return [] if found is None else [self.atom_name(a) for a in found[2]]

    def pid(self, window):
        found = self.cardinals(window, "_NET_WM_PID")
        return found[0] if found else None

    def children(self, window):
        root = Window()
        parent = Window()
        kids = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        if not _lib.XQueryTree(self._d, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(kids), ctypes.byref(count)):
            return []
        found = [kids[i] for i in range(count.value)]
        if kids:
            _lib.XFree(kids)
        return found

    def geometry(self, window):
        """{"x", "y", "width", "height", "viewable", "override_redirect"} with x and y on the
        screen; None when the window is gone."""
        attributes = _XWindowAttributes()
        del _errors[:]
        if not _lib.XGetWindowAttributes(self._d, window, ctypes.byref(attributes)) or _errors:
            return None
        x = ctypes.c_int()
        y = ctypes.c_int()
        child = Window()
        _lib.XTranslateCoordinates(self._d, window, self.root, 0, 0, ctypes.byref(x),
                                   ctypes.byref(y), ctypes.byref(child))
        if not self._sync():
            return None
        return {"x": x.value, "y": y.value, "width": attributes.width,
                "height": attributes.height, "viewable": attributes.map_state == _IsViewable,
                "override_redirect": bool(attributes.override_redirect)}

    def top_level_windows(self):
        """Every client window: the window manager's list when one runs, otherwise the root's
        children that have a WM_STATE or a title."""
        managed = self.cardinals(self.root, "_NET_CLIENT_LIST")
        if managed is not None:
            return managed
        return [w for w in self.children(self.root)
                if self.property(w, "WM_STATE") is not None or self.title(w) is not None]

    def windows_of(self, pid):
        return [w for w in self.top_level_windows() if self.pid(w) == pid]

    def input_focus(self):
        """The window that gets the keyboard's input now (0 for none, 1 for the pointer's)."""
        focus = Window()
        revert = ctypes.c_int()
        _lib.XGetInputFocus(self._d, ctypes.byref(focus), ctypes.byref(revert))
        return focus.value

    def active_window(self):
        found = self.cardinals(self.root, "_NET_ACTIVE_WINDOW")
        return found[0] if found else None

    def wm_running(self):
        found = self.cardinals(self.root, "_NET_SUPPORTING_WM_CHECK")
        return bool(found and found[0])

    def _client_message(self, target, window, message_type, data, mask):
        event = _XEvent()
        event.xclient.type = _ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = window
        event.xclient.message_type = self.atom(message_type)
        event.xclient.format = 32
        for i, value in enumerate(data):
            event.xclient.data[i] = value
        _lib.XSendEvent(self._d, target, 0, mask, ctypes.byref(event))
        return self._sync()

    def ask_to_close(self, window):
        """WM_DELETE_WINDOW, as a window manager sends it for the close box: the client decides."""
        return self._client_message(window, window, "WM_PROTOCOLS",
                                    [self.atom("WM_DELETE_WINDOW"), 0], 0)

    def activate(self, window):
        """Asks the window manager to show, raise and focus the window, as a taskbar does."""
        return self._client_message(self.root, window, "_NET_ACTIVE_WINDOW", [2, 0, 0],
                                    _SubstructureRedirectMask | _SubstructureNotifyMask)

    def iconify(self, window):
        _lib.XIconifyWindow(self._d, window, 0)
        return self._sync()

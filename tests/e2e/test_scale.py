"""The window at the display scales people run: 100 %, 125 %, 150 % and 200 %. At each the
client area and every control are the 96-DPI layout scaled, and each button's and the label's
text fits its control, measured in the font the control gets. A screenshot of the window at each
scale stays in the test's work directory (scale-<percent>.png).

The scale is set from outside, as the desktop sets it: under Wine the prefix's LogPixels, on
Linux the display's Xft.dpi resource."""

import json
import os
import subprocess

import harness
from harness import WINE

# A 200 % window does not fit the screen of the other scenario files.
harness.SCREEN = (2560, 1600)

DPIS = (96, 120, 144, 192)

# name, x, y, width, height at 96 DPI.
LAYOUT = [
    ("LogList", 10, 50, 580, 320),
    ("ReadButton", 10, 10, 80, 30),
    ("WriteButton", 110, 10, 80, 30),
    ("LoadButton", 210, 10, 80, 30),
    ("SaveButton", 310, 10, 80, 30),
    ("PortCombo", 510, 12, 80, 25),
    ("PortLabel", 470, 16, 40, 20),
]
TEXTS = {"ReadButton": "Read TRX", "WriteButton": "Write TRX", "LoadButton": "Load File",
         "SaveButton": "Save File", "PortLabel": "PORT:"}
# A port name as wide as they come, for the drop-down's field.
WIDEST_PORT = "COM99"
# Room a push button's frame takes on each side of its text, at 96 DPI.
BUTTON_EDGE = 3


def scaled(value, dpi):
    """A 96-DPI pixel value at dpi, rounded as the program rounds (half away from zero)."""
    return (2 * value * dpi + 96) // (2 * 96)


def set_scale(dpi):
    """Sets the display scale the next program start meets."""
    s = harness.session()
    if harness.PLATFORM == "wine":
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                        "/t", "REG_DWORD", "/d", str(dpi), "/f"], env=s.platform.env,
                       check=True, timeout=120, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # The prefix's own server stops; the next start reads the setting afresh.
        s.platform.restart()
    else:
        subprocess.run(["xrdb", "-nocpp", "-merge"], input=f"Xft.dpi: {dpi}\n", text=True,
                       env=s.platform.env, check=True, timeout=30)


def keep_screenshot(app, dpi):
    client = app.window()["client"]
    path = os.path.join(harness.session().work, f"scale-{dpi * 100 // 96}.png")
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{client['width']}x{client['height']}+{client['x']}+{client['y']}",
                    "+repage", path], env=app.env, timeout=30, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def device_rects(app, dpi):
    """{name: (x, y, width, height)} in the screen's pixels. AT-SPI reports Qt's
    device-independent pixels, which Qt draws at dpi / 96 device pixels each."""
    rects = {}
    for c in app.controls():
        if c["name"] is None:
            continue
        r = c["rect"]
        values = (r["left"], r["top"], r["width"], r["height"])
        if harness.PLATFORM == "linux":
            values = tuple(round(v * dpi / 96) for v in values)
        rects[c["name"]] = values
    return rects


def text_measures(app):
    """{name: facts} for each button and the label (and under Wine the drop-down, with the widest
    port name): the text's size in the control's font and the room the control has for it, in the
    screen's pixels under Wine and in device-independent pixels on Linux (where both scale
    alike)."""
    if harness.PLATFORM == "wine":
        return wine_text_measures(app)
    return linux_text_measures(app)


def wine_text_measures(app):
    names = {c["native"]["hwnd"]: c["name"] for c in app.controls()}
    line = app.log_facts()["item_height"]
    field = app.combo()["native"]["field_height"]
    out = {}
    for fit in app.call("text_fits", WIDEST_PORT)["controls"]:
        out[names.get(fit["hwnd"])] = {
            "text": fit["extent"], "room": fit["client"], "ideal": fit["ideal"],
            "font_line": fit["font"]["line"], "log_line": line, "field": field}
    return out


def linux_text_measures(app):
    names = list(TEXTS)
    done = subprocess.run(
        [harness.required_path("QM_TEXT_SIZE"),
         *(f"{'QLabel' if name == 'PortLabel' else 'QPushButton'}={TEXTS[name]}"
           for name in names)],
        env=harness.session().platform.env, capture_output=True, text=True, timeout=60,
        check=True)
    sizes = [json.loads(line) for line in done.stdout.splitlines()]
    controls = {c["name"]: c for c in app.controls()}
    out = {}
    for name, size in zip(names, sizes):
        r = controls[name]["rect"]
        out[name] = {"text": {"width": size["width"], "height": size["height"]},
                     "room": {"width": r["width"], "height": r["height"]}}
    return out


class ScaleTest(harness.QuellmarkTestCase):
    """One start of the program at each scale; the checks then go through the scales."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.seen = {}
        for dpi in DPIS:
            set_scale(dpi)
            app = harness.launch_app()
            try:
                cls.seen[dpi] = {"window": app.window(), "rects": device_rects(app, dpi),
                                 "texts": text_measures(app)}
                keep_screenshot(app, dpi)
            finally:
                app.kill()

    def test_client_area_is_the_layout_scaled(self):
        for dpi in DPIS:
            with self.subTest(dpi=dpi):
                client = self.seen[dpi]["window"]["client"]
                self.assertEqual((client["width"], client["height"]),
                                 (scaled(600, dpi), scaled(400, dpi)))

    def test_each_control_lies_where_the_scaled_layout_puts_it(self):
        for dpi in DPIS:
            rects = self.seen[dpi]["rects"]
            for name, *at96 in LAYOUT:
                with self.subTest(dpi=dpi, control=name):
                    want = [scaled(v, dpi) for v in at96]
                    got = rects[name]
                    self.assertTrue(all(abs(g - w) <= 1 for g, w in zip(got, want)),
                                    f"{name} at {dpi} DPI is {got}, the layout says {want}")

    def test_status_bar_spans_the_bottom_of_the_client_area(self):
        for dpi in DPIS:
            with self.subTest(dpi=dpi):
                x, y, width, height = self.seen[dpi]["rects"]["StatusBar"]
                client = self.seen[dpi]["window"]["client"]
                self.assertLessEqual(abs(x), 1)
                self.assertLessEqual(abs(width - client["width"]), 1)
                self.assertLessEqual(abs(y + height - client["height"]), 1)
                self.assertGreaterEqual(height, scaled(18, dpi) - 1)

    def test_each_text_fits_its_control(self):
        for dpi in DPIS:
            for name in TEXTS:
                with self.subTest(dpi=dpi, control=name):
                    m = self.seen[dpi]["texts"][name]
                    text, room = m["text"], m["room"]
                    edge = 0
                    if name != "PortLabel":
                        edge = BUTTON_EDGE if harness.PLATFORM == "linux" else scaled(
                            BUTTON_EDGE, dpi)
                    self.assertLessEqual(text["width"] + 2 * edge, room["width"],
                                         f"{TEXTS[name]!r} at {dpi} DPI: {m}")
                    self.assertLessEqual(text["height"] + 2 * edge, room["height"],
                                         f"{TEXTS[name]!r} at {dpi} DPI: {m}")

    @harness.only(WINE, "the button's own measure and the font's match are Win32's")
    def test_buttons_need_no_more_than_they_have_in_the_font_of_the_log(self):
        for dpi in DPIS:
            for name in TEXTS:
                with self.subTest(dpi=dpi, control=name):
                    m = self.seen[dpi]["texts"][name]
                    # The measuring font is the controls' own: its lines are the log's lines.
                    self.assertEqual(m["font_line"], m["log_line"])
                    if name != "PortLabel":
                        self.assertLessEqual(m["ideal"]["width"], m["room"]["width"], m)
                        self.assertLessEqual(m["ideal"]["height"], m["room"]["height"], m)
            with self.subTest(dpi=dpi, control="PortCombo"):
                m = self.seen[dpi]["texts"]["PortCombo"]
                self.assertGreaterEqual(m["field"], m["font_line"], "the field shows a whole line")


@harness.only(WINE, "Windows sends WM_DPICHANGED when the window moves to another screen")
class DpiChangeTest(harness.QuellmarkTestCase):
    """The window is moved to a screen of another DPI: the driver sends what Windows sends."""

    def test_window_follows_each_change(self):
        set_scale(96)
        app = self.launch_app()
        start = app.window()["frame"]
        for dpi in (144, 192, 96, 120):
            with self.subTest(dpi=dpi):
                reply = app.call("dpi_changed", dpi)
                self.assertTrue(reply["asked"], "the window asks for its size at the new DPI")
                suggested = reply["suggested"]
                w = app.window()
                frame = w["frame"]
                self.assertEqual((frame["x"], frame["y"], frame["width"], frame["height"]),
                                 (suggested["left"], suggested["top"], suggested["width"],
                                  suggested["height"]))
                self.assertEqual((frame["x"], frame["y"]), (start["x"], start["y"]))
                rects = device_rects(app, dpi)
                for name, *at96 in LAYOUT:
                    want = [scaled(v, dpi) for v in at96]
                    self.assertTrue(all(abs(g - v) <= 1 for g, v in zip(rects[name], want)),
                                    f"{name} after a change to {dpi} DPI: {rects[name]}, {want}")
                x, y, width, height = rects["StatusBar"]
                self.assertEqual((x, width, y + height),
                                 (0, w["client"]["width"], w["client"]["height"]))
                fits = app.call("text_fits", WIDEST_PORT, dpi)["controls"]
                self.assertEqual({f["font"]["line"] for f in fits},
                                 {app.log_facts()["item_height"]},
                                 "the controls use the message font for the new DPI")
        # Back at 96 DPI the window is what it was at the start.
        app.call("dpi_changed", 96)
        frame = app.window()["frame"]
        self.assertEqual((frame["width"], frame["height"]), (start["width"], start["height"]))


if __name__ == "__main__":
    harness.main()

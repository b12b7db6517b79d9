"""Load File and Save File end to end: the real dialogs, boxes, log entries and files. Under Wine
a file's name is its Wine path (Z:\\...), natively its Linux path."""

import os
import shutil
import stat
import subprocess

import harness
from harness import LINUX, WINE, QuellmarkTestCase

LOAD_TITLE = "Please choose file to load"
SAVE_TITLE = "Please choose file to save"
ALL_BYTES = bytes(range(256)) * 4
FREE = "OPEN 1 RENAME 1 DELETE 1"


def _pattern(seed):
    return bytes((i * 7 + seed) % 256 for i in range(1024))


def _mounted(path):
    with open("/proc/self/mounts", encoding="utf-8") as mounts:
        return any(line.split()[1] == path for line in mounts)


class SettingsFileTest(QuellmarkTestCase):
    def setUp(self):
        super().setUp()
        self.platform = harness.session().platform
        self.dir = harness.session().next_name("files")
        self.images = harness.session().next_name("images")
        os.makedirs(self.dir)
        os.makedirs(self.images)
        # The native program sees the mounts there are when it starts (its own namespace).
        self.prepare()
        self.app = self.launch_app()

    def prepare(self):
        """What must exist before the program starts."""

    # -- acting through the window

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def name(self, path):
        """The file's name as the program shows and takes it."""
        return self.platform.file_name(path)

    def choose(self, button, title, name):
        self.assertTrue(self.app.click(button), f"{button} is disabled")
        if name is None:
            self.assertTrue(self.app.cancel_file_dialog(title))
        else:
            self.assertTrue(self.app.fill_file_dialog(title, name), f"{title} kept {name}")

    def expect_error(self, text, before):
        """The error box, shown before its log entry is made; closes it."""
        box = self.app.wait_box(title="Error")
        self.assertEqual((box["text"], box["icon"]), (text, "error"))
        self.assertEqual([b["text"] for b in box["buttons"]], ["OK"])
        self.assertEqual(len(self.messages()), before, "logged before the box was closed")
        self.assertTrue(self.app.answer_box("OK", box))

    def load(self, name):
        """Loads name (as the program names it, or None to cancel); returns the new message."""
        before = len(self.messages())
        self.choose("Load File", LOAD_TITLE, name)
        return self.new_messages(before)[0]

    def refused_load(self, name):
        before = len(self.messages())
        self.choose("Load File", LOAD_TITLE, name)
        self.expect_error("May not load the file!", before)
        return self.new_messages(before)[0]

    def save(self, name):
        before = len(self.messages())
        self.choose("Save File", SAVE_TITLE, name)
        return self.new_messages(before)[0]

    def refused_save(self, name, answer=None):
        before = len(self.messages())
        self.choose("Save File", SAVE_TITLE, name)
        if answer is not None:
            self.answer_question(answer)
        self.expect_error("May not create the file!", before)
        return self.new_messages(before)[0]

    def answer_question(self, answer):
        box = self.app.wait_box()
        # The program asks for no title. Windows shows none; Qt never leaves a window's title
        # empty on X11 and shows the program's name in its place.
        title = "" if harness.PLATFORM == "wine" else os.path.basename(harness.required_path("QM_APP"))
        self.assertEqual((box["title"], box["text"], box["icon"]),
                         (title, "File exists, replace?", "warning"))
        self.assertEqual([(b["text"], b["default"]) for b in box["buttons"]],
                         [("Yes", True), ("No", False)])
        self.assertTrue(self.app.answer_box(answer, box))

    def image(self):
        """The settings image now, by saving it under a fresh name."""
        target = os.path.join(self.images, f"image-{len(os.listdir(self.images))}.set")
        self.assertEqual(self.save(self.name(target)), " Save file:" + self.name(target))
        with open(target, "rb") as f:
            return f.read()

    # -- files

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def free(self, path):
        """Another program can open, rename and delete the file (which it does)."""
        self.assertEqual(self.platform.free_check(path), FREE, path)
        self.assertFalse(os.path.exists(path))

    def attributes(self, path):
        """The DOS attribute letters Wine's attrib shows for the file."""
        done = subprocess.run(["wine", "cmd", "/c", "attrib", self.name(path)],
                              env=self.platform.env, capture_output=True, text=True, timeout=60)
        line = done.stdout.strip()
        self.assertTrue(line.endswith(self.name(path)), done.stdout)
        return set(line[: -len(self.name(path))].split())

    def attrib(self, change, path):
        """Sets or clears one attribute with Wine's attrib, e.g. "+h"."""
        subprocess.run(["wine", "cmd", "/c", "attrib", change, self.name(path)],
                       env=self.platform.env, capture_output=True, timeout=60, check=True)
        self.assertEqual(change[0] == "+", change[1].upper() in self.attributes(path))

    def immutable(self, path):
        """chattr +i: the file refuses writes, renames and deletes, even root's; returns the
        undo."""
        subprocess.run(["chattr", "+i", path], check=True)
        self.addCleanup(lambda: os.path.exists(path) and subprocess.run(["chattr", "-i", path]))
        return lambda: subprocess.run(["chattr", "-i", path], check=True)


class RoundTripTest(SettingsFileTest):
    def test_save_before_load_then_load_and_save_again(self):
        zeros = self.path("zeros.set")
        self.assertEqual(self.save(self.name(zeros)), " Save file:" + self.name(zeros))
        self.assertEqual(self.read(zeros), bytes(1024))

        source = self.write("Einstellungen_Müller_設定.set", ALL_BYTES)
        before = len(self.messages())
        self.assertTrue(self.app.click("Load File"))
        dialog = self.app.wait_box(title=LOAD_TITLE)
        self.assertEqual(dialog["kind"], "file")
        self.assertTrue(dialog["owned_by_main"])
        if harness.PLATFORM == "wine":
            self.assertFalse(dialog["main_takes_input"], "the window takes input behind the dialog")
        else:
            self.assertTrue(dialog["modal"], "the dialog is modal for the window manager")
            # The dialog moved aside, a real click on Read TRX behind it does nothing: a job
            # would show its box at once, there being no port.
            self.app.move_box(dialog, 400, 380)
            self.app.real_click_control("ReadButton")
        self.assertTrue(self.app.fill_file_dialog(LOAD_TITLE, self.name(source)))
        self.assertEqual(self.new_messages(before), [" Load file:" + self.name(source)])
        if harness.PLATFORM == "wine":
            self.assertTrue(self.app.window()["native"]["enabled"])
        else:
            self.assertTrue(self.app.no_box_within(1.0), self.app.boxes())

        copy = self.path("Kopie_設定.set")
        self.assertEqual(self.save(self.name(copy)), " Save file:" + self.name(copy))
        self.assertEqual(self.read(copy), ALL_BYTES)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["zeros.set", "Einstellungen_Müller_設定.set", "Kopie_設定.set"]))
        for path in (zeros, source, copy):
            self.free(path)

    def test_names_are_kept_character_for_character(self):
        # (case, the file loaded, a file beside it under a name that looks the same or nearly,
        # the name the copy is typed as)
        cases = [
            # u and a combining diaeresis: no file system here folds it into the single ü.
            ("decomposed", "Mu\u0308ller.set", "M\u00fcller.set", "Mu\u0308ller_Kopie"),
            # One character, four bytes in a Linux name, two UTF-16 units under Windows.
            ("beyond 16 bits", "Funk_\U0001F4FB.set", "Funk_.set", "Kopie_\U0001F4FB"),
        ]
        for n, (what, loaded, beside, typed) in enumerate(cases):
            with self.subTest(what):
                folder = self.path(f"names-{n}")
                os.makedirs(folder)
                source = self.write(os.path.join(folder, loaded), _pattern(n))
                other = self.write(os.path.join(folder, beside), _pattern(n + 100))
                self.assertEqual(self.load(self.name(source)), " Load file:" + self.name(source))
                copy = os.path.join(folder, typed + ".set")
                self.assertEqual(self.save(self.name(os.path.join(folder, typed))),
                                 " Save file:" + self.name(copy))
                self.assertEqual(self.read(copy), _pattern(n))
                self.assertEqual(self.read(other), _pattern(n + 100))
                self.assertEqual(sorted(os.listdir(folder)),
                                 sorted([loaded, beside, typed + ".set"]))
                for path in (source, other, copy):
                    self.free(path)


class RefusedLoadTest(SettingsFileTest):
    def test_refusals_leave_the_image_and_free_the_file(self):
        loaded = self.write("loaded.set", _pattern(3))
        self.load(self.name(loaded))
        self.write("report.set", _pattern(9))
        cases = [
            ("empty", self.write("empty.set", b""), self.path("empty.set")),
            ("1023 bytes", self.write("short.set", bytes(1023)), self.path("short.set")),
            ("1025 bytes", self.write("long.set", bytes(1025)), self.path("long.set")),
            ("missing", None, self.path("missing.set")),
            ("no extension added", None, self.path("report")),
        ]
        for label, path, typed in cases:
            with self.subTest(label):
                name = self.name(typed)
                self.assertEqual(self.refused_load(name), " May not load the file:" + name)
                self.assertEqual(self.image(), _pattern(3))
                if path is not None:
                    self.free(path)

        with self.subTest("cancelled"):
            self.assertEqual(self.refused_load(None), " May not load the file:")
            self.assertEqual(self.image(), _pattern(3))

        for how in self.platform.HOLDS:
            with self.subTest(f"held by another program ({how})"):
                held = self.write("held.set", _pattern(5))
                with self.platform.hold_file(held, how):
                    self.assertEqual(self.refused_load(self.name(held)),
                                     " May not load the file:" + self.name(held))
                    self.assertEqual(self.image(), _pattern(3))
                self.free(held)

    def test_the_free_check_sees_a_file_held_open(self):
        # Linux locks are advisory: the name can be renamed and deleted all the same.
        expected = {"wine": "OPEN 0 RENAME 0 DELETE 0", "linux": "OPEN 0 RENAME 1 DELETE 1"}
        for how in self.platform.HOLDS:
            with self.subTest(how):
                held = self.write("held.set", _pattern(5))
                with self.platform.hold_file(held, how):
                    self.assertEqual(self.platform.free_check(held), expected[harness.PLATFORM])
                if os.path.exists(held):
                    self.free(held)


class ShortReadTest(SettingsFileTest):
    """A file system whose reads fail past the first 512 bytes, beside one whose reads succeed."""

    def prepare(self):
        if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
            self.skipTest("needs root and /dev/fuse for a file system whose reads fail")
        from failing_read_fs import FailingReadFs

        self.whole = self.path("fuse-whole")
        self.broken = self.path("fuse-broken")
        for mount, name, good in ((self.whole, "whole.set", 1024),
                                  (self.broken, "broken.set", 512)):
            fs = FailingReadFs(mount, name, 1024, good)
            fs.__enter__()
            self.addCleanup(fs.__exit__, None, None, None)

    def test_a_read_that_comes_up_short_loads_nothing(self):
        self.load(self.name(self.write("loaded.set", _pattern(3))))
        # The same file system with reads that succeed: the failure below is the read's alone.
        name = self.name(os.path.join(self.whole, "whole.set"))
        self.assertEqual(self.load(name), " Load file:" + name)
        self.assertEqual(self.image(), b"\x7f" * 1024)
        name = self.name(os.path.join(self.broken, "broken.set"))
        self.assertEqual(self.refused_load(name), " May not load the file:" + name)
        self.assertEqual(self.image(), b"\x7f" * 1024, "half a file reached the image")


class ExtensionRuleTest(SettingsFileTest):
    def test_saved_names(self):
        cases = [
            ("report", "report.set"),
            ("report.SET", "report.SET"),
            ("report.Set", "report.Set"),
            ("report.txt", "report.txt.set"),
            ("report.se", "report.se.set"),
            ("set", "set.set"),
            (".se", ".se.set"),
            ("設定", "設定.set"),
        ]
        self.load(self.name(self.write("loaded.set", ALL_BYTES)))
        for typed, saved in cases:
            with self.subTest(typed):
                folder = self.path(f"case-{cases.index((typed, saved))}")
                os.makedirs(folder)
                expected = self.name(os.path.join(folder, saved))
                self.assertEqual(self.save(self.name(os.path.join(folder, typed))),
                                 " Save file:" + expected)
                self.assertEqual(os.listdir(folder), [saved])
                self.assertEqual(self.read(os.path.join(folder, saved)), ALL_BYTES)
                self.free(os.path.join(folder, saved))

    @harness.only(WINE, "the dialog's 260-character name buffer is Win32's")
    def test_a_name_too_long_for_the_extension(self):
        # The dialog returns at most 259 characters; ".set" must still fit behind them.
        room = 259 - len(self.name(self.dir)) - 1
        fits = "f" * (room - 4)
        with self.subTest("just fits"):
            self.assertEqual(self.save(self.name(self.path(fits))),
                             " Save file:" + self.name(self.path(fits + ".set")))
            self.assertEqual(len(self.name(self.path(fits + ".set"))), 259)
            self.free(self.path(fits + ".set"))
        with self.subTest("one too many"):
            typed = self.name(self.path("g" * (room - 3)))
            self.assertEqual(self.refused_save(typed), " May not create the file:" + typed + ".set")
            self.assertEqual(os.listdir(self.dir), [])

    @harness.only(LINUX, "a file name of at most 255 bytes is the Linux file systems' rule")
    def test_a_name_too_long_for_the_file_system(self):
        # The limit counts bytes, ".set" included: a two-byte character counts twice.
        cases = [
            ("255 bytes", "f" * 251, True),
            ("256 bytes", "g" * 252, False),
            ("255 bytes, two-byte characters", "\u00fc" * 125 + "f", True),
            ("256 bytes, two-byte characters", "\u00e4" * 126, False),
        ]
        for what, stem, fits in cases:
            with self.subTest(what):
                typed = self.path(stem)
                if fits:
                    self.assertEqual(self.save(typed), " Save file:" + typed + ".set")
                    self.assertEqual(self.read(typed + ".set"), bytes(1024))
                    self.free(typed + ".set")
                else:
                    self.assertEqual(self.refused_save(typed),
                                     " May not create the file:" + typed + ".set")
                self.assertEqual(os.listdir(self.dir), [])


class ReplaceTest(SettingsFileTest):
    def setUp(self):
        super().setUp()
        self.load(self.name(self.write("loaded.set", ALL_BYTES)))
        os.remove(self.path("loaded.set"))

    def test_question_about_the_extended_name(self):
        old = self.write("report.set", _pattern(1))
        with self.subTest("No"):
            before = len(self.messages())
            self.choose("Save File", SAVE_TITLE, self.name(self.path("report")))
            self.answer_question("No")
            self.assertEqual(self.read(old), _pattern(1))
            # The next action's entry comes straight after the last one: No logged nothing.
            other = self.path("other.set")
            self.save(self.name(other))
            self.assertEqual(self.messages()[before:], [" Save file:" + self.name(other)])
            self.free(other)
            self.assertEqual(sorted(os.listdir(self.dir)), ["report.set"])
        with self.subTest("Yes"):
            self.choose("Save File", SAVE_TITLE, self.name(self.path("report")))
            before = len(self.messages())
            self.answer_question("Yes")
            self.assertEqual(self.new_messages(before), [" Save file:" + self.name(old)])
            self.assertEqual(self.read(old), ALL_BYTES)
            self.assertEqual(os.listdir(self.dir), ["report.set"])
            self.free(old)

    def test_yes_on_a_file_that_may_not_be_written(self):
        def read_only(path):
            if harness.PLATFORM == "wine":
                self.attrib("+r", path)
                return lambda: self.attrib("-r", path)
            # The program runs without root's power to override file modes.
            os.chmod(path, 0o444)
            return lambda: os.chmod(path, 0o644)

        for label, lock in (("read-only", read_only), ("immutable", self.immutable)):
            with self.subTest(label):
                os.makedirs(self.path(label))
                old = self.write(os.path.join(label, "locked.set"), _pattern(2))
                unlock = lock(old)
                self.assertEqual(self.refused_save(self.name(old), answer="Yes"),
                                 " May not create the file:" + self.name(old))
                self.assertEqual(self.read(old), _pattern(2))
                self.assertEqual(os.listdir(self.path(label)), ["locked.set"])
                unlock()
                self.free(old)

    def test_a_file_held_open_is_not_asked_about_and_not_written(self):
        for how in self.platform.HOLDS:
            with self.subTest(how):
                old = self.write("held.set", _pattern(4))
                with self.platform.hold_file(old, how):
                    # A question would stand where the error box is expected.
                    self.assertEqual(self.refused_save(self.name(old)),
                                     " May not create the file:" + self.name(old))
                self.assertEqual(self.read(old), _pattern(4))
                self.assertEqual(os.listdir(self.dir), ["held.set"])
                self.free(old)

    def test_a_folder_where_the_file_was(self):
        folder = self.path("report.set")
        os.makedirs(folder)
        inside = self.write(os.path.join("report.set", "inside.set"), _pattern(3))
        with self.subTest("save"):
            # Typed without its extension, the name reaches the handler, which adds ".set": a
            # folder of that name is no file to ask about or to replace.
            typed = self.name(self.path("report"))
            self.assertEqual(self.refused_save(typed),
                             " May not create the file:" + typed + ".set")
            self.assertTrue(os.path.isdir(folder))
            self.assertEqual(os.listdir(folder), ["inside.set"])
            self.assertEqual(self.read(inside), _pattern(3))
            self.assertEqual(os.listdir(self.dir), ["report.set"])
            self.assertEqual(self.image(), ALL_BYTES)
        with self.subTest("load"):
            # Typed whole, the folder is opened by the dialog, not loaded; a file picked in it
            # comes back under its full path.
            before = len(self.messages())
            self.assertTrue(self.app.click("Load File"))
            self.assertFalse(self.app.fill_file_dialog(LOAD_TITLE, self.name(folder)),
                             "the dialog took the folder")
            self.assertEqual(len(self.messages()), before)
            self.assertTrue(self.app.fill_file_dialog(LOAD_TITLE, "inside.set"))
            self.assertEqual(self.new_messages(before), [" Load file:" + self.name(inside)])
            self.assertEqual(self.image(), _pattern(3))
            self.free(inside)

    @harness.only(WINE, "the hidden attribute is Windows'")
    def test_a_hidden_file_is_replaced_and_stays_hidden(self):
        old = self.write("hidden.set", _pattern(6))
        self.attrib("+h", old)
        self.choose("Save File", SAVE_TITLE, self.name(old))
        before = len(self.messages())
        self.answer_question("Yes")
        self.assertEqual(self.new_messages(before), [" Save file:" + self.name(old)])
        self.assertEqual(self.read(old), ALL_BYTES)
        self.assertIn("H", self.attributes(old))
        self.assertEqual(os.listdir(self.dir), ["hidden.set"])
        self.free(old)

    @harness.only(LINUX, "file modes and symbolic links as Linux has them")
    def test_a_replaced_file_keeps_its_mode_and_a_link_stays_a_link(self):
        with self.subTest("mode"):
            old = self.write("private.set", _pattern(6))
            os.chmod(old, 0o640)
            self.choose("Save File", SAVE_TITLE, old)
            before = len(self.messages())
            self.answer_question("Yes")
            self.assertEqual(self.new_messages(before), [" Save file:" + old])
            self.assertEqual(self.read(old), ALL_BYTES)
            self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o640)
            self.free(old)
        with self.subTest("symbolic link"):
            os.makedirs(self.path("real"))
            target = self.write(os.path.join("real", "target.set"), _pattern(7))
            link = self.path("link.set")
            os.symlink(target, link)
            self.choose("Save File", SAVE_TITLE, link)
            before = len(self.messages())
            self.answer_question("Yes")
            self.assertEqual(self.new_messages(before), [" Save file:" + link])
            self.assertTrue(os.path.islink(link), "the link is still a link")
            self.assertEqual(os.readlink(link), target)
            self.assertEqual(self.read(target), ALL_BYTES)
            self.assertEqual(os.listdir(self.path("real")), ["target.set"])
            os.remove(link)
            self.free(target)

    @harness.only(LINUX, "folder modes as Linux has them")
    def test_a_folder_that_may_not_be_written(self):
        folder = self.path("read-only")
        os.makedirs(folder)
        old = self.write(os.path.join("read-only", "old.set"), _pattern(8))
        os.chmod(folder, 0o555)
        self.addCleanup(os.chmod, folder, 0o755)
        with self.subTest("a new file"):
            fresh = os.path.join(folder, "fresh.set")
            self.assertEqual(self.refused_save(fresh), " May not create the file:" + fresh)
        with self.subTest("replacing a file"):
            self.assertEqual(self.refused_save(old, answer="Yes"),
                             " May not create the file:" + old)
            self.assertEqual(self.read(old), _pattern(8))
        self.assertEqual(os.listdir(folder), ["old.set"])


class CancelledSaveTest(SettingsFileTest):
    def test_cancel(self):
        self.assertEqual(self.refused_save(None), " May not create the file")
        self.assertEqual(os.listdir(self.dir), [])


class FullDiskTest(SettingsFileTest):
    def prepare(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        self.disk = self.path("disk")
        os.makedirs(self.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.disk], check=True)
        self.addCleanup(self.unmount)

    def setUp(self):
        super().setUp()
        self.load(self.name(self.write("loaded.set", ALL_BYTES)))

    def unmount(self):
        if _mounted(self.disk):
            subprocess.run(["umount", self.disk], check=False)
        if _mounted(self.disk):
            subprocess.run(["umount", "-l", self.disk], check=True)
        shutil.rmtree(self.disk)

    def fill(self):
        with self.assertRaises(OSError), open(os.path.join(self.disk, "filler"), "wb") as f:
            while True:
                f.write(b"F" * 4096)
                f.flush()

    def test_a_save_that_cannot_complete_keeps_the_previous_file(self):
        previous = os.path.join(self.disk, "previous.set")
        with open(previous, "wb") as f:
            f.write(_pattern(8))
        self.fill()
        self.assertEqual(self.refused_save(self.name(previous), answer="Yes"),
                         " May not create the file:" + self.name(previous))
        self.assertEqual(self.read(previous), _pattern(8))
        fresh = os.path.join(self.disk, "fresh.set")
        self.assertEqual(self.refused_save(self.name(fresh)), " May not create the file:" +
                         self.name(fresh))
        self.assertEqual(sorted(os.listdir(self.disk)), ["filler", "previous.set"])
        self.free(previous)


if __name__ == "__main__":
    harness.main()

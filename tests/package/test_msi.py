#!/usr/bin/env python3
"""The Windows installer under Wine, in a fresh private prefix: a quiet per-user install of an
older version, the upgrade to this build's MSI, installing it again, a repair, the Start menu
shortcut starting the program (the shell scenario's window checks run on it), the Installed-apps
entry, and an uninstall that leaves the prefix's files and registry as they were before.

The Wine session is the end-to-end harness's (tests/e2e): its X display, prefix and driver. Its
work folder, the prefix and a private HOME go in a short folder under /tmp (Windows paths in the
prefix stay short, and Wine's menu builder, switched off here anyway, could not reach the real
home), removed at the end; the logs are copied to QM_MSI_LOGS first."""

import atexit
import os
import pwd
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QM_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

_root = tempfile.mkdtemp(prefix="qm-msi-", dir="/tmp")
os.environ["QM_E2E_WORK"] = os.path.join(_root, "w")
os.environ["HOME"] = os.path.join(_root, "h")
os.environ["QM_PLATFORM"] = "wine"
os.makedirs(os.environ["HOME"])

import harness  # noqa: E402
import test_shell  # noqa: E402
from wine_driver import win_path  # noqa: E402

MSI = os.environ.get("QM_MSI", "")
WIXL = os.environ.get("QM_WIXL", "wixl")
VERSION = os.environ.get("QM_VERSION", "")
OLD_VERSION = "0.9"
UPGRADE_CODE = "{E842D977-4076-48AC-8745-739E85A52AAB}"
WINDOWS = os.path.join(SOURCE_DIR, "packaging", "windows")
FILES = ["CHANGELOG.txt", "LICENSE.txt", "README.txt", "quellmark.exe"]
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
REG_FILES = {"system.reg": "HKLM", "user.reg": "HKCU", "userdef.reg": "HKU\\.Default"}

# What the prefix may hold after the uninstall that it did not before. Windows Installer makes
# its own folders and registry trees the first time any package is installed and keeps them; a
# Windows system has them from the start. They are allowed only empty: a file, value or subkey in
# them fails the test.
INSTALLER_OWN_FOLDERS = [
    r"windows/Installer",  # the cached packages
    r"users/[^/]+/AppData/Roaming/Microsoft/Installer",  # the products' cached icons
]
INSTALLER_OWN_KEYS = [
    r"HKCU\\Software\\Microsoft\\Installer\\(Features|Products|UpgradeCodes)",
    r"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes",
    r"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-[0-9-]+"
    r"(\\(Components|Products))?",
]
# Values Wine itself rewrites or drops whenever the prefix starts, installer or not: its display
# driver sets up the display adapter and monitor device classes and their devices afresh (the
# driver's date, its links, the class names that wineboot wrote come and go). No installer of
# ours touches a device class.
WINE_CHURN = (r"HKLM\\System\\CurrentControlSet\\Control\\Class"
              r"\\\{(4D36E968|4D36E96E)-E325-11CE-BFC1-08002BE10318\}(\\[0-9]{4})?")


def churn(key):
    return re.fullmatch(WINE_CHURN, key) is not None


def msi_property(path, name):
    table = subprocess.run(["msiinfo", "export", path, "Property"], capture_output=True,
                           text=True, check=True).stdout
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value
    raise AssertionError(f"no {name} in {path}")


def packed(guid):
    """The form in which Windows Installer names a GUID in the registry."""
    h = guid.strip("{}").replace("-", "")
    flip = h[:8][::-1] + h[8:12][::-1] + h[12:16][::-1]
    return flip + "".join(h[i + 1] + h[i] for i in range(16, 32, 2))


# ---- the prefix as files and registry -----------------------------------------------------------


def reg_text(raw):
    """The string of a REG_SZ/REG_EXPAND_SZ value as the .reg files write it."""
    raw = re.sub(r"^str\(\d\):", "", raw)
    if not (raw.startswith('"') and raw.endswith('"')):
        return raw
    return re.sub(r"\\(.)", r"\1", raw[1:-1])


def read_registry(prefix):
    """{key: {value name: raw value}} of the prefix's three hives, key names with their root."""
    keys = {}
    for name, root in REG_FILES.items():
        with open(os.path.join(prefix, name), encoding="utf-8", errors="replace") as f:
            text = f.read().replace("\\\n  ", "")
        current = None
        for line in text.splitlines():
            if line.startswith("["):
                key = line[1:line.rindex("]")].replace("\\\\", "\\")
                current = keys.setdefault(f"{root}\\{key}", {})
            elif current is not None and (line.startswith('"') or line.startswith("@=")):
                m = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
                value_name = "" if m.group(1) == "@" else reg_text(m.group(1))
                current[value_name] = m.group(2)
    return keys


def list_files(prefix):
    """Every folder and file under drive_c, relative, with / between the parts."""
    drive = os.path.join(prefix, "drive_c")
    found = set()
    for folder, dirs, files in os.walk(drive):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), drive))
    return found


def home_files():
    return {os.path.join(p, f) for p, ds, fs in os.walk(os.environ["HOME"]) for f in ds + fs}


def shortcut_target_and_icon(path):
    """The local target path and the icon location of a shell link (.lnk) file."""
    with open(path, "rb") as f:
        data = f.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo
        size, header, info_flags, _, base = struct.unpack_from("<5I", data, at)
        if info_flags & 0x1:
            if header >= 0x24:
                base_u = struct.unpack_from("<I", data, at + 0x1C)[0]
                end = data.index(b"\0\0", at + base_u)
                target = data[at + base_u:end + (end - at - base_u) % 2].decode("utf-16-le")
            else:
                target = data[at + base:data.index(b"\0", at + base)].decode("latin-1")
        at += size
    unicode = flags & 0x80
    icon = None
    # StringData in order: name, relative path, working dir, arguments, icon location.
    for bit in (0x4, 0x8, 0x10, 0x20, 0x40):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            width = 2 if unicode else 1
            raw = data[at + 2:at + 2 + count * width]
            # Wine counts the terminating NUL in.
            text = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += 2 + count * width
            if bit == 0x40:
                icon = text
    return target, icon


class Installer(unittest.TestCase):
    """One sequence on one prefix: each step needs the state the one before left."""

    @classmethod
    def setUpClass(cls):
        cls.session = harness.session()
        cls.platform = cls.session.platform
        cls.prefix = cls.platform.prefix
        # Wine's menu builder would turn the shortcut into files in HOME that no uninstall
        # removes.
        env = cls.platform.env
        env["WINEDLLOVERRIDES"] = ";".join(
            filter(None, [env.get("WINEDLLOVERRIDES"), "winemenubuilder.exe=d"]))
        # The prefix's user is the Unix user Wine runs as.
        cls.user = pwd.getpwuid(os.getuid()).pw_name
        cls.work = cls.session.work
        # The older version from the same source, as a release before this one would be built.
        cls.built_exe = os.environ["QM_APP"]
        cls.old_msi = os.path.join(cls.work, f"quellmark-{OLD_VERSION}-win64.msi")
        subprocess.run([sys.executable, "-B", os.path.join(WINDOWS, "make_msi.py"), WIXL,
                        os.path.join(WINDOWS, "quellmark.wxs"), cls.old_msi, OLD_VERSION,
                        "https://quellmark.invalid/", cls.built_exe,
                        os.path.join(SOURCE_DIR, "app", "icon", "quellmark.ico"),
                        os.path.join(WINDOWS, "README.txt"), os.path.join(SOURCE_DIR, "LICENSE"),
                        os.path.join(SOURCE_DIR, "CHANGELOG.md")], check=True, timeout=120)
        cls.msi = shutil.copy(MSI, cls.work)
        cls.code = msi_property(cls.msi, "ProductCode")
        cls.old_code = msi_property(cls.old_msi, "ProductCode")
        # The port mapping the shell's checks ask for (every COM name mapped to nothing) is the
        # harness's: made before the first listing, it is no difference.
        cls.platform.link_ports(())
        cls.platform.restart()
        cls.files_before = list_files(cls.prefix)
        cls.registry_before = read_registry(cls.prefix)
        cls.home_before = home_files()

    # -- helpers

    def msiexec(self, *args):
        with self.session.log_file("msiexec") as log:
            done = subprocess.run(["wine", "msiexec", *args, "/qn"], env=self.platform.env,
                                  stdout=log, stderr=log, timeout=300)
        self.assertEqual(done.returncode, 0, f"msiexec {' '.join(args)}")
        # The Wine server writes the registry files when it ends.
        self.platform.restart()

    def drive_c(self, windows_path):
        """The Linux path of a C: path in the prefix."""
        self.assertRegex(windows_path, r"^[Cc]:\\")
        return os.path.join(self.prefix, "drive_c", *windows_path[3:].split("\\"))

    def user_dir(self, *parts):
        return os.path.join(self.prefix, "drive_c", "users", self.user, *parts)

    def install_dir(self):
        return self.user_dir("AppData", "Local", "Programs", "Quellmark")

    def shortcut(self):
        return self.user_dir("AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                             "Programs", "Quellmark.lnk")

    def entries(self, registry):
        """{product code: values} of the Installed-apps entries named Quellmark. A per-user
        product's entry belongs under HKCU; Wine 8 files every product's under HKLM."""
        found = {}
        for root in ("HKCU", "HKLM"):
            for key, values in registry.items():
                head, _, code = key.rpartition("\\")
                if head == f"{root}\\{UNINSTALL}" and reg_text(values.get("DisplayName", "")) \
                        == "Quellmark":
                    found[code] = values
        return found

    def expected_files(self):
        """The installed files' bytes: the exe as built, the texts with Windows line ends."""
        def crlf(path):
            with open(path, "rb") as f:
                return f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        with open(self.built_exe, "rb") as f:
            exe = f.read()
        return {"quellmark.exe": exe,
                "README.txt": crlf(os.path.join(WINDOWS, "README.txt")),
                "LICENSE.txt": crlf(os.path.join(SOURCE_DIR, "LICENSE")),
                "CHANGELOG.txt": crlf(os.path.join(SOURCE_DIR, "CHANGELOG.md"))}

    def check_installed(self, version, code):
        folder = self.install_dir()
        self.assertEqual(sorted(os.listdir(folder)), FILES, "the install folder holds")
        for name, content in self.expected_files().items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == content, f"{name} as built")
        registry = read_registry(self.prefix)
        entries = self.entries(registry)
        self.assertEqual(list(entries), [code], "one Installed-apps entry, this version's")
        entry = entries[code]
        self.assertEqual(reg_text(entry["DisplayVersion"]), version)
        self.assertEqual(reg_text(entry["Publisher"]), "The Quellmark developers")
        self.assertEqual(reg_text(entry["HelpLink"]), "https://quellmark.invalid/")
        # ARPSIZE: the files' sizes in KiB (Wine writes 0 as EstimatedSize, Windows computes
        # its own there).
        self.assertEqual(int(reg_text(entry["Size"])), sum(
            -(-os.path.getsize(os.path.join(folder, n)) // 1024) for n in FILES))
        self.assertEqual(reg_text(entry["UninstallString"]), f"MsiExec.exe /X{code}")
        # The icon Installed apps shows: ARPPRODUCTICON, which Windows Installer keeps with the
        # product's registration.
        product = registry[f"HKCU\\Software\\Microsoft\\Installer\\Products\\{packed(code)}"]
        icon = self.drive_c(reg_text(product["ProductIcon"]))
        with open(icon, "rb") as f, \
                open(os.path.join(SOURCE_DIR, "app", "icon", "quellmark.ico"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "the product icon is the program's")
        # Every key path is a value under one key of our own, and nothing else is written there.
        self.assertEqual(sorted(registry["HKCU\\Software\\Quellmark"]),
                         ["Program", "StartMenu", "UserPrograms"])
        self.assertEqual([k for k in registry if k.startswith("HKCU\\Software\\Quellmark\\")],
                         [])

    # -- the sequence

    def test_install_upgrade_repair_start_uninstall(self):
        with self.subTest("install the older version"):
            self.msiexec("/i", win_path(self.old_msi))
            self.check_installed(OLD_VERSION, self.old_code)

        with self.subTest("upgrade to this build"):
            self.msiexec("/i", win_path(self.msi))
            self.check_installed(VERSION, self.code)
            registry = read_registry(self.prefix)
            for key in registry:
                self.assertNotIn(packed(self.old_code), key, "the older version's registration")
            self.assertFalse(os.path.exists(self.user_dir(
                "AppData", "Roaming", "Microsoft", "Installer", self.old_code)))
            self.check_install_footprint()

        with self.subTest("the same version again changes nothing"):
            self.msiexec("/i", win_path(self.msi))
            self.check_installed(VERSION, self.code)

        with self.subTest("a repair restores a removed file"):
            os.remove(os.path.join(self.install_dir(), "README.txt"))
            # What msiexec /f does; Wine's msiexec fails its /f, but takes the properties.
            self.msiexec("/i", win_path(self.msi), "REINSTALL=ALL", "REINSTALLMODE=omus")
            self.check_installed(VERSION, self.code)

        with self.subTest("the Start menu shortcut starts the program"):
            target, icon = shortcut_target_and_icon(self.shortcut())
            self.assertEqual(self.drive_c(target),
                             os.path.join(self.install_dir(), "quellmark.exe"))
            icon_file = self.drive_c(icon.split(",")[0])
            with open(icon_file, "rb") as f, \
                    open(os.path.join(SOURCE_DIR, "app", "icon", "quellmark.ico"), "rb") as g:
                self.assertTrue(f.read() == g.read(), "the shortcut's icon is the program's")
            os.environ["QM_APP"] = self.drive_c(target)
            shell = unittest.TestLoader().loadTestsFromTestCase(test_shell.ShellAtStartTest)
            result = unittest.TextTestRunner(stream=sys.stderr, verbosity=2).run(shell)
            self.assertTrue(result.wasSuccessful(), "the shell's window checks on the installed "
                            "program")
            self.platform.restart()

        with self.subTest("uninstall"):
            self.msiexec("/x", win_path(self.msi))
            self.check_nothing_left()

    def changes(self, file_patterns, key_patterns, empty_only):
        """What differs in the prefix from before the first install, less the added files and
        keys (with their values) that the patterns match in full; with empty_only, only when
        they hold nothing: no file, or no value and no subkey."""
        files = list_files(self.prefix)
        registry = read_registry(self.prefix)
        before = self.registry_before

        def allowed_file(path):
            full = os.path.join(self.prefix, "drive_c", path)
            return any(re.fullmatch(p, path) for p in file_patterns) and not (
                empty_only and (not os.path.isdir(full) or os.listdir(full)))

        def allowed_key(key):
            return any(re.fullmatch(p, key, re.I) for p in key_patterns) and not (
                empty_only and (registry[key] or any(k.startswith(key + "\\")
                                                     for k in registry)))

        found = {
            "files added": [p for p in sorted(files - self.files_before)
                            if not allowed_file(p)],
            "files gone": sorted(self.files_before - files),
            "keys added": [], "values changed": [],
            # Wine's files leave out a key without values that has subkeys.
            "keys gone": [key for key in before if key not in registry
                          and not any(k.startswith(key + "\\") for k in registry)],
            "values gone": [(key, name) for key, values in before.items() for name in values
                            if name not in registry.get(key, {}) and not churn(key)],
            "files in the private HOME": sorted(home_files() - self.home_before),
        }
        for key, values in sorted(registry.items()):
            if key not in before:
                if not allowed_key(key):
                    found["keys added"].append((key, values))
                continue
            found["values changed"] += [(key, name, value) for name, value in values.items()
                                        if before[key].get(name) != value
                                        and not churn(key)]
        return {k: v for k, v in found.items() if v}, files, registry

    def check_install_footprint(self):
        """Files only in the program's folder, its shortcut and Windows Installer's caches;
        registry only under our key, the Installed-apps entry and Windows Installer's own
        trees."""
        code = re.escape(self.code)
        user = r"users/[^/]+/AppData/"
        files = [user + r"Local/Programs(/Quellmark(/[^/]+)?)?",
                 user + r"Roaming/Microsoft/Windows/Start Menu/Programs/Quellmark\.lnk",
                 user + rf"Roaming/Microsoft/Installer(/{code}(/quellmark\.ico)?)?",
                 r"windows/Installer(/[0-9a-f]+\.msi)?"]
        keys = [r"HKCU\\Software\\Quellmark",
                rf"(HKCU|HKLM)\\{re.escape(UNINSTALL)}\\{code}",
                r"HKCU\\Software\\Microsoft\\Installer(\\.+)?",
                r"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\.+"]
        found, _, _ = self.changes(files, keys, empty_only=False)
        self.maxDiff = None
        self.assertEqual(found, {}, "the prefix after the install against before it")

    def check_nothing_left(self):
        found, files, registry = self.changes(INSTALLER_OWN_FOLDERS, INSTALLER_OWN_KEYS,
                                              empty_only=True)
        # Nothing names the program or its codes any more, whatever the rules above let pass.
        marks = [m.lower() for m in ("quellmark", self.code.strip("{}"),
                                     self.old_code.strip("{}"), packed(self.code),
                                     packed(self.old_code), packed(UPGRADE_CODE))]
        text = "\n".join(list(files) + [f"{k} {v}" for k, v in registry.items()]).lower()
        names = [m for m in marks if m in text]
        if names:
            found["names"] = names
        self.maxDiff = None
        self.assertEqual(found, {},
                         "the prefix after the uninstall against before the first install")


def _keep_logs_and_clean_up():
    logs = os.environ.get("QM_MSI_LOGS")
    work = os.environ["QM_E2E_WORK"]
    if logs and os.path.isdir(work):
        shutil.rmtree(logs, ignore_errors=True)
        os.makedirs(logs)
        for name in os.listdir(work):
            if name.endswith((".log", ".png")):
                shutil.copy(os.path.join(work, name), logs)
    shutil.rmtree(_root, ignore_errors=True)


# Registered before the session's own cleanup, so it runs after it: the prefix is stopped first.
atexit.register(_keep_logs_and_clean_up)

if __name__ == "__main__":
    harness.main()

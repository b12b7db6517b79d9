#!/usr/bin/env python3
"""The Debian package as it leaves the release build: Debian's own checkers (lintian,
desktop-file-validate, appstreamcli) find nothing to warn about, and it holds what a user's menu,
software centre, man and dpkg expect, consistent with the project's version and LICENSE.
Run one group by naming its class; each group is a ctest test of its own."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

DEB = os.environ.get("QM_DEB", "")
VERSION = os.environ.get("QM_VERSION", "")
SOURCE_DIR = os.environ.get("QM_SOURCE_DIR", "")

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
HICOLOR = "usr/share/icons/hicolor"
DOC = "usr/share/doc/quellmark"

_tree = None


def setUpModule():
    global _tree
    _tree = tempfile.mkdtemp(prefix="qm-package-")
    subprocess.run(["dpkg-deb", "--extract", DEB, _tree], check=True)


def tearDownModule():
    shutil.rmtree(_tree, ignore_errors=True)


def path(relative):
    return os.path.join(_tree, relative)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def control():
    fields = {}
    output = subprocess.run(["dpkg-deb", "--field", DEB], check=True, capture_output=True,
                            text=True).stdout
    for match in re.finditer(r"^(\S+): (.*(?:\n .*)*)", output, re.MULTILINE):
        fields[match.group(1)] = match.group(2)
    return fields


def desktop_entry():
    entry = {}
    with open(path("usr/share/applications/quellmark.desktop"), encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                entry[key] = value
    return entry


def metainfo_files():
    folder = path("usr/share/metainfo")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class LintianTest(unittest.TestCase):
    def test_no_error_or_warning(self):
        result = run("lintian", "--no-tag-display-limit", "--display-info", DEB)
        print(result.stdout, end="")
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [])
        self.assertEqual(result.returncode, 0, result.stderr)


class DesktopEntryTest(unittest.TestCase):
    def test_validates_without_a_remark(self):
        result = run("desktop-file-validate", path("usr/share/applications/quellmark.desktop"))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_a_ham_radio_program_in_the_menu(self):
        self.assertIn("HamRadio", desktop_entry()["Categories"].split(";"))

    def test_starts_the_installed_program_with_the_installed_icon(self):
        entry = desktop_entry()
        self.assertEqual(entry["Exec"], "quellmark")
        self.assertTrue(os.access(path("usr/bin/quellmark"), os.X_OK))
        icon = entry["Icon"]
        for size in ICON_SIZES:
            self.assertTrue(os.path.isfile(path(f"{HICOLOR}/{size}x{size}/apps/{icon}.png")), size)
        self.assertTrue(os.path.isfile(path(f"{HICOLOR}/scalable/apps/{icon}.svg")))


class MetainfoTest(unittest.TestCase):
    def setUp(self):
        names = metainfo_files()
        self.assertEqual(len(names), 1, names)
        self.file = path(f"usr/share/metainfo/{names[0]}")
        self.root = ElementTree.parse(self.file).getroot()

    def test_the_tree_validates(self):
        # validate-tree also finds the desktop entry the component launches.
        result = run("appstreamcli", "validate-tree", "--no-net", "--explain", _tree)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_names_itself_by_its_id(self):
        self.assertEqual(os.path.basename(self.file), self.root.findtext("id") + ".metainfo.xml")

    def test_describes_the_program_and_shows_the_kept_screenshot(self):
        self.assertTrue(self.root.findall("description/p"))
        images = self.root.findall("screenshots/screenshot/image")
        self.assertEqual(len(images), 1)
        url = images[0].text.strip()
        self.assertRegex(url, r"^https://")
        self.assertTrue(os.path.isfile(os.path.join(SOURCE_DIR, "docs", os.path.basename(url))),
                        url)

    def test_newest_release_is_the_package_version(self):
        self.assertEqual(self.root.find("releases/release").get("version"), VERSION)


class ContentsTest(unittest.TestCase):
    def test_control_fields(self):
        fields = control()
        self.assertEqual(
            {k: fields.get(k) for k in ("Package", "Version", "Architecture", "Section")},
            {"Package": "quellmark", "Version": VERSION, "Architecture": "amd64",
             "Section": "hamradio"})

    def test_depends_on_what_the_binary_links_and_on_the_platform_plugins(self):
        depends = {re.match(r"[^\s(]+", d.strip()).group(0)
                   for d in control()["Depends"].split(",")}
        self.assertLessEqual({"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                              "qt6-qpa-plugins"}, depends)

    def test_installs_exactly_the_program_and_its_desktop_files(self):
        expected = {"usr/bin/quellmark", "usr/share/applications/quellmark.desktop",
                    "usr/share/man/man1/quellmark.1.gz", f"{DOC}/copyright",
                    f"{DOC}/changelog.gz", f"{DOC}/README.md.gz",
                    f"{HICOLOR}/scalable/apps/quellmark.svg"}
        expected |= {f"{HICOLOR}/{s}x{s}/apps/quellmark.png" for s in ICON_SIZES}
        expected |= {f"usr/share/metainfo/{name}" for name in metainfo_files()}
        found = set()
        for folder, _, files in os.walk(_tree):
            found |= {os.path.relpath(os.path.join(folder, f), _tree) for f in files}
        self.assertEqual(found, expected)

    def test_program_is_stripped(self):
        sections = subprocess.run(["readelf", "--wide", "--section-headers",
                                   path("usr/bin/quellmark")], check=True, capture_output=True,
                                  text=True).stdout
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug", sections)

    def test_changelog_in_debian_format_for_this_version(self):
        with gzip.open(path(f"{DOC}/changelog.gz"), "rb") as f:
            text = f.read()
        with tempfile.NamedTemporaryFile() as plain:
            plain.write(text)
            plain.flush()
            result = run("dpkg-parsechangelog", "--file", plain.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        fields = dict(re.findall(r"^(Source|Version|Maintainer): (.*)$", result.stdout,
                                 re.MULTILINE))
        self.assertEqual(fields, {"Source": "quellmark", "Version": VERSION,
                                  "Maintainer": control()["Maintainer"]})

    def test_copyright_is_machine_readable_and_carries_the_license(self):
        with open(path(f"{DOC}/copyright"), encoding="utf-8") as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        files = [p for p in paragraphs if p.startswith("Files: *\n")]
        self.assertEqual(len(files), 1)
        self.assertRegex(files[0], r"\nCopyright: .*\S")
        self.assertRegex(files[0], r"\nLicense: Expat$")
        licenses = [p for p in paragraphs if p.startswith("License: Expat\n")]
        self.assertEqual(len(licenses), 1)
        # The license text, its empty lines written as " .", is the project's LICENSE.
        text = "\n".join("" if line == " ." else line[1:]
                         for line in licenses[0].splitlines()[1:])
        with open(os.path.join(SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
            project = f.read()
        self.assertTrue(text.startswith("Permission is hereby granted"))
        self.assertTrue(project.rstrip().endswith(text.rstrip()))


if __name__ == "__main__":
    unittest.main()

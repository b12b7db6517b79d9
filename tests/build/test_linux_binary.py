#!/usr/bin/env python3
"""Checks the native Linux quellmark as users get it: a 64-bit position-independent program that
needs Qt 6 Widgets and the C and C++ runtimes and nothing else, found through the system's
library path only, with the hardening a distribution expects."""
import os
import re
import subprocess
import unittest

BINARY = os.environ.get("QM_LINUX_BINARY", "")

# Qt 6 Widgets with what it stands on, and the toolchain's runtimes.
ALLOWED_LIBRARIES = {"libQt6Widgets.so.6", "libQt6Gui.so.6", "libQt6Core.so.6",
                     "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"}


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args, BINARY], check=True, capture_output=True,
                          text=True).stdout


class LinuxBinaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header = readelf("--file-header")
        cls.dynamic = readelf("--dynamic")
        cls.segments = readelf("--segments")

    def test_is_a_64_bit_position_independent_executable(self):
        self.assertRegex(self.header, r"Class:\s+ELF64")
        self.assertRegex(self.header, r"Machine:\s+Advanced Micro Devices X86-64")
        self.assertRegex(self.header, r"Type:\s+DYN")
        self.assertRegex(self.dynamic, r"\(FLAGS_1\).*\bPIE\b")

    def test_needs_qt_widgets_and_the_runtimes_only(self):
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", self.dynamic))
        self.assertIn("libQt6Widgets.so.6", needed)
        self.assertEqual(needed - ALLOWED_LIBRARIES, set())

    def test_libraries_come_from_the_system_path_only(self):
        self.assertNotRegex(self.dynamic, r"\((RPATH|RUNPATH)\)")

    def test_hardening(self):
        self.assertIn("GNU_RELRO", self.segments)
        self.assertRegex(self.dynamic, r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b")
        stack = re.search(r"GNU_STACK(.*)", self.segments)
        self.assertIsNotNone(stack)
        self.assertNotIn("E", stack.group(1).split()[-2], "executable stack")


if __name__ == "__main__":
    unittest.main()

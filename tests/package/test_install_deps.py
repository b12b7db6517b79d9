#!/usr/bin/env python3
"""The install step is complete: in a minimal Debian 12 (debootstrap --variant=minbase) with
nothing else installed, tools/install-deps.sh alone brings everything the tests call. There, with
this machine's build trees, one Linux and one Wine end-to-end scenario file pass.

The root is made once and kept in the build folder, never changed: every run installs into a fresh
writable layer over it (deps-in-root.sh) and throws the layer away, so a package that leaves
install-deps.sh is missing at the next run. apt takes what this machine has downloaded already
from its cache and downloads the rest. Everything runs in a private mount and process namespace
that ends with each step. Needs root; a normal user's run skips it (status 77)."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_clean_root import (ROOT_ENV, SUITE, become_subreaper, die_with_test,  # noqa: E402
                             make_root, mounts_below)

SOURCE = os.environ.get("QM_SOURCE_DIR", "")
NATIVE = os.environ.get("QM_NATIVE_BUILD_DIR", "")
TREES = os.environ.get("QM_DEPS_TREES", "")
WORK = os.environ.get("QM_DEPS_WORK", "")
IN_ROOT = os.path.join(HERE, "deps-in-root.sh")
SCENARIOS = ("e2e_shell_linux", "e2e_shell_wine")
# Where the scenarios keep their work inside the root (on the throw-away layer).
E2E_WORK = "/var/tmp/qm-e2e"
SKIPPED = 77


def scenario_commands():
    """{name: (command, environment)} of the scenario tests as ctest runs them here."""
    shown = subprocess.run(["ctest", "--test-dir", NATIVE, "--show-only=json-v1", "-R",
                            "^(" + "|".join(SCENARIOS) + ")$"], capture_output=True, text=True,
                           check=True)
    found = {}
    for test in json.loads(shown.stdout)["tests"]:
        environment = next((p["value"] for p in test.get("properties", [])
                            if p["name"] == "ENVIRONMENT"), [])
        found[test["name"]] = (test["command"], environment)
    return found


def packages_installed(base, run):
    """name=version of every package installed in the root."""
    result = step(base, run, "dpkg-query", "--show",
                  "--showformat=${db:Status-Abbrev} ${Package}=${Version}\n")
    return {line.split()[1] for line in result.stdout.splitlines() if line.startswith("ii")}


def archive_bytes(base, run, packages):
    """What the packages' archives take in apt's cache, by the sizes the package lists give."""
    shown = step(base, run, "apt-cache", "show", "--no-all-versions", *sorted(packages))
    return sum(int(line.split()[1]) for line in shown.stdout.splitlines()
               if line.startswith("Size: "))


def step(base, run, *command, check=True, show=False, network=True):
    """Runs command in the root. Without network, in a network namespace of its own: X servers
    also listen on abstract sockets, which are per network namespace, and a client in the root
    would otherwise reach a server of the machine's with the same display number."""
    started = time.monotonic()
    result = subprocess.run(
        ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
         *(() if network else ("--net",)), "--", "/bin/sh", IN_ROOT, base, run, TREES, *command],
        env=ROOT_ENV, capture_output=True, text=True, stdin=subprocess.DEVNULL,
        preexec_fn=die_with_test)
    took = time.monotonic() - started
    print(f"[{took:6.1f} s] {' '.join(command)}", flush=True)
    if show:
        print(result.stdout[-6000:], result.stderr[-6000:], sep="\n", flush=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}:\n"
                             f"{result.stdout[-6000:]}\n{result.stderr[-6000:]}")
    result.took = took
    return result


class InstallDepsTest(unittest.TestCase):
    def test_install_deps_alone_brings_what_the_scenarios_need(self):
        become_subreaper()
        base = os.path.join(WORK, SUITE)
        run = os.path.join(WORK, "run")
        os.makedirs(WORK, exist_ok=True)
        if not os.path.isdir(base):
            make_root(base)
        commands = scenario_commands()
        self.assertEqual(sorted(commands), sorted(SCENARIOS), "the scenario tests to run")
        if os.path.exists(run):
            self.assertEqual(mounts_below(run), [], f"{run} has mounts; not removing it")
            shutil.rmtree(run)
        self.addCleanup(self._remove, run)
        # dpkg's syncs only slow a root that is thrown away.
        os.makedirs(os.path.join(run, "upper/etc/dpkg/dpkg.cfg.d"))
        with open(os.path.join(run, "upper/etc/dpkg/dpkg.cfg.d/unsafe-io"), "w") as f:
            f.write("force-unsafe-io\n")

        before = packages_installed(base, run)
        install = step(base, run, os.path.join(SOURCE, "tools/install-deps.sh"), show=True)
        after = packages_installed(base, run)
        added = after - before
        print(f"tools/install-deps.sh: {len(added)} packages ({len(before)} before, "
              f"{len(after)} after), {archive_bytes(base, run, added) / 1e6:.0f} MB of archives, "
              f"in {install.took:.0f} s", flush=True)
        # Nothing left to install: a second run says so by doing nothing.
        again = step(base, run, os.path.join(SOURCE, "tools/install-deps.sh"))
        self.assertEqual(again.stdout, "", "a second install-deps.sh run installed more")

        for name in SCENARIOS:
            with self.subTest(name):
                command, environment = commands[name]
                variables = dict(v.split("=", 1) for v in environment)
                variables["QM_E2E_WORK"] = f"{E2E_WORK}/{name}"
                env = [f"{k}={v}" for k, v in sorted(variables.items())]
                result = step(base, run, "env", "-i", f"PATH={ROOT_ENV['PATH']}", "HOME=/root",
                              "LANG=C.UTF-8", *env, *command, check=False, network=False)
                if result.returncode != 0:
                    self._keep_logs(run, name)
                self.assertEqual(result.returncode, 0,
                                 f"{name} in the clean root:\n{result.stdout[-6000:]}\n"
                                 f"{result.stderr[-6000:]}")

    @staticmethod
    def _keep_logs(run, name):
        """The scenario's logs (not its Wine prefix) outlive the layer, beside it."""
        found = os.path.join(run, "upper", E2E_WORK.lstrip("/"), name)
        kept = os.path.join(WORK, "logs", name)
        shutil.rmtree(kept, ignore_errors=True)
        if os.path.isdir(found):
            shutil.copytree(found, kept, ignore=shutil.ignore_patterns("prefix"), symlinks=True)
            print(f"logs of {name}: {kept}", flush=True)

    def _remove(self, run):
        self.assertEqual(mounts_below(run), [])
        subprocess.run(["rm", "-rf", "--one-file-system", run], check=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: debootstrap, chroot and namespaces need root")
        sys.exit(SKIPPED)
    unittest.main()

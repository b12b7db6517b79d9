#!/usr/bin/env python3
"""The install step is complete: in a minimal Debian of the release QM_SUITE names (bookworm,
trixie; debootstrap --variant=minbase) with nothing else installed, tools/install-deps.sh alone
brings everything the tests call. There, with this machine's build trees, one Linux and one Wine
end-to-end scenario file pass.

The root is made once and kept in the build folder, never changed: every run installs into a fresh
writable layer over it (deps-in-root.sh) and throws the layer away, so a package that leaves
install-deps.sh is missing at the next run. apt takes what this machine has downloaded already
from its cache and downloads the rest. Everything runs in a private mount and process namespace
that ends with the run. Needs root; a normal user's run skips it (status 77)."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from debian_root import (ENV as ROOT_ENV, become_subreaper, die_with_test,  # noqa: E402
                         make, mounts_below)

SOURCE = os.environ.get("QM_SOURCE_DIR", "")
NATIVE = os.environ.get("QM_NATIVE_BUILD_DIR", "")
TREES = os.environ.get("QM_DEPS_TREES", "")
WORK = os.environ.get("QM_DEPS_WORK", "")
IN_ROOT = os.path.join(HERE, "deps-in-root.sh")
SCENARIOS = ("e2e_shell_linux", "e2e_shell_wine")
# Where the scenarios keep their work inside the root (on the throw-away layer).
E2E_WORK = "/var/tmp/qm-e2e"
SKIPPED = 77
SUITE = os.environ.get("QM_SUITE", "bookworm")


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


# Every step in one namespace: a second mount of the same writable layer while the last step's is
# still being taken down would show each a different root. The scenarios run without network, in
# a network namespace of their own: X servers also listen on abstract sockets, which are per
# network namespace, and a client in the root would otherwise reach a server of the machine's with
# the same display number. What the steps found goes to RESULTS, on the writable layer.
RESULTS = "/var/tmp/qm-results"
STEPS = r"""
set -u
results=$1 source=$2
shift 2
mkdir -p "$results"
installed() {
  dpkg-query --show --showformat='${db:Status-Abbrev} ${Package}=${Version}\n' |
    sed -n 's/^ii *//p' | sort >"$results/$1"
}
took() { echo $(($(date +%s) - $1)) >"$results/$2.seconds"; }
installed before
started=$(date +%s)
"$source/tools/install-deps.sh" >"$results/install.log" 2>&1
echo $? >"$results/install.status"
took "$started" install
installed after
comm -13 "$results/before" "$results/after" >"$results/added"
xargs apt-cache show --no-all-versions <"$results/added" |
  awk '/^Size: / {s += $2} END {print s + 0}' >"$results/added.bytes"
"$source/tools/install-deps.sh" >"$results/again.log" 2>&1
echo $? >"$results/again.status"
for scenario in "$@"; do
  name=${scenario%%|*}
  started=$(date +%s)
  eval "unshare --net -- ${scenario#*|}" >"$results/$name.log" 2>&1
  echo $? >"$results/$name.status"
  took "$started" "$name"
done
"""


def read(run, name):
    with open(os.path.join(run, "upper", RESULTS.lstrip("/"), name), encoding="utf-8",
              errors="replace") as f:
        return f.read()


class InstallDepsTest(unittest.TestCase):
    def test_install_deps_alone_brings_what_the_scenarios_need(self):
        become_subreaper()
        base = os.path.join(WORK, SUITE)
        run = os.path.join(WORK, f"run-{SUITE}")
        os.makedirs(WORK, exist_ok=True)
        if not os.path.isdir(base):
            make(base, SUITE)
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

        scenarios = []
        for name in SCENARIOS:
            command, environment = commands[name]
            variables = dict(v.split("=", 1) for v in environment)
            variables["QM_E2E_WORK"] = f"{E2E_WORK}/{name}"
            words = ["env", "-i", f"PATH={ROOT_ENV['PATH']}", "HOME=/root", "LANG=C.UTF-8",
                     *(f"{k}={v}" for k, v in sorted(variables.items())), *command]
            scenarios.append(f"{name}|{shlex.join(words)}")
        started = time.monotonic()
        result = subprocess.run(
            ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
             "--", "/bin/sh", IN_ROOT, base, run, TREES, "/bin/sh", "-c", STEPS, "steps",
             RESULTS, SOURCE, *scenarios],
            env=ROOT_ENV, capture_output=True, text=True, stdin=subprocess.DEVNULL,
            preexec_fn=die_with_test)
        print(f"[{time.monotonic() - started:6.1f} s] all steps in the root", flush=True)
        self.assertEqual(result.returncode, 0,
                         f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}")

        install = read(run, "install.log")
        print(install, flush=True)
        self.assertEqual(read(run, "install.status").strip(), "0", "tools/install-deps.sh failed")
        before = read(run, "before").split()
        added = read(run, "added").split()
        new = {p.split("=")[0] for p in added} - {p.split("=")[0] for p in before}
        print(f"tools/install-deps.sh on {SUITE}: {len(new)} new packages ({len(added) - len(new)} more "
              f"upgraded), {int(read(run, 'added.bytes')) / 1e6:.0f} MB of archives, in "
              f"{read(run, 'install.seconds').strip()} s", flush=True)
        # Nothing left to install: a second run does nothing and says nothing.
        self.assertEqual((read(run, "again.status").strip(), read(run, "again.log")), ("0", ""),
                         "a second tools/install-deps.sh run")

        for name in SCENARIOS:
            with self.subTest(name):
                output = read(run, f"{name}.log")
                status = read(run, f"{name}.status").strip()
                print(f"{name}: status {status} in {read(run, name + '.seconds').strip()} s",
                      flush=True)
                if status != "0":
                    self._keep_logs(run, name)
                # The first error says most; the end says what followed.
                shown = output if len(output) <= 8000 else f"{output[:4000]}\n...\n{output[-4000:]}"
                self.assertEqual(status, "0", f"{name} in the clean root:\n{shown}")

    @staticmethod
    def _keep_logs(run, name):
        """The scenario's logs (not its Wine prefix) outlive the layer, beside it."""
        found = os.path.join(run, "upper", E2E_WORK.lstrip("/"), name)
        kept = os.path.join(WORK, "logs", SUITE, name)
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

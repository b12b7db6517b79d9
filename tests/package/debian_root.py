"""Minimal Debian roots for tests: made once with debootstrap --variant=minbase, kept in the build
folder between runs, and entered in a private mount namespace (in-root.sh) whose mounts end with
the command, so the machine running the tests does not change.

    root = debian_root.prepared(os.path.join(folder, "trixie-orca"), "trixie", ["orca"])
    debian_root.run(root, "apt-get", "install", "-y", "/tmp/x.deb", deb="/path/x.deb")

A root is named by its folder; the suite (bookworm, trixie) comes from the same Debian archive as
this machine's own sources. Everything here needs root."""
import ctypes
import os
import re
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IN_ROOT = os.path.join(HERE, "in-root.sh")

ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
       "HOME": "/root", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}

# What the root was prepared with, so a changed list prepares it again.
PACKAGES_STAMP = ".qm-packages"

_libc = ctypes.CDLL(None, use_errno=True)


def die_with_test():
    """In a child before exec: it gets SIGKILL when the test process dies."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def become_subreaper():
    """Orphans of what we start become our children, so that we can reap them."""
    _libc.prctl(36, 1)  # PR_SET_CHILD_SUBREAPER


def host_codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        found = re.search(r"^VERSION_CODENAME=(\w+)", f.read(), re.M)
    return found.group(1) if found else "bookworm"


def _source_files():
    folder = "/etc/apt/sources.list.d"
    return ["/etc/apt/sources.list"] + sorted(
        os.path.join(folder, name) for name in (os.listdir(folder) if os.path.isdir(folder) else [])
        if name.endswith((".list", ".sources")))


def _host_entries():
    """(uri, suite, components) of each deb entry in this machine's apt sources."""
    entries = []
    for name in _source_files():
        if not os.path.isfile(name):
            continue
        with open(name, encoding="utf-8") as f:
            text = f.read()
        if name.endswith(".list"):
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(words) >= 4 and words[0] == "deb":
                    entries.append((words[1], words[2], words[3:]))
            continue
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#"):
                    continue
                key, sep, value = line.partition(":")
                if sep and not key.startswith((" ", "\t")):
                    fields[key.strip().lower()] = value.strip()
            if "deb" not in fields.get("types", "").split() or \
                    fields.get("enabled", "yes").lower() == "no":
                continue
            for uri in fields.get("uris", "").split():
                for suite in fields.get("suites", "").split():
                    entries.append((uri, suite, fields.get("components", "main").split()))
    return entries


def debian_sources(suite):
    """(uri, suite, components) for suite and its -updates and -security parts: this machine's
    Debian entries, those of its own release taken over for another suite of the same archive."""
    own = host_codename()
    found = []
    for uri, entry_suite, components in _host_entries():
        base, dash, part = entry_suite.partition("-")
        if base == suite:
            found.append((uri, entry_suite, components))
        elif base == own and suite != own:
            found.append((uri, suite + dash + part, components))
    return found


def mounts_below(folder):
    prefix = os.path.realpath(folder).rstrip("/") + "/"
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        points = [line.split()[4] for line in f]
    return [p for p in points if (p + "/").startswith(prefix)]


def command_in(root, command, shared="-", deb="-", binds="-"):
    """The command line that runs command chrooted in root (see in-root.sh for the rest)."""
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", IN_ROOT, root,
            shared, deb, binds, *command]


def run(root, *command, deb="-", check=True):
    """Runs command in root to its end; its result (output captured)."""
    started = time.monotonic()
    result = subprocess.run(command_in(root, command, deb=deb), env=ENV, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, preexec_fn=die_with_test)
    print(f"[{time.monotonic() - started:6.1f} s] {' '.join(command)}", flush=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}:\n"
                             f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
    return result


def installed_version(root, package):
    result = run(root, "dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}",
                 package, check=False)
    state, _, version = result.stdout.partition(" ")
    return version if result.returncode == 0 and state == "installed" else None


def make(root, suite):
    """debootstrap into a new folder, renamed to root once complete; apt there takes the suite's
    entries of this machine's sources."""
    sources = debian_sources(suite)
    mirrors = [uri for uri, entry_suite, _ in sources if entry_suite == suite]
    if not mirrors:
        raise AssertionError(f"no Debian entry in this machine's apt sources to take {suite} from")
    partial = root + ".partial"
    if os.path.exists(partial):
        if mounts_below(partial):
            raise AssertionError(f"{partial} has mounts; not removing it")
        subprocess.run(["rm", "-rf", "--one-file-system", partial], check=True)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    started = time.monotonic()
    # debootstrap mounts /proc and /sys in the new root; in a namespace of its own those mounts
    # end with it even when it is interrupted.
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "debootstrap",
         "--variant=minbase", suite, partial, mirrors[0]],
        env=ENV, capture_output=True, text=True, stdin=subprocess.DEVNULL,
        preexec_fn=die_with_test)
    if result.returncode != 0:
        raise AssertionError(f"debootstrap failed:\n{result.stdout[-4000:]}\n{result.stderr}")
    with open(os.path.join(partial, "etc/apt/sources.list"), "w", encoding="utf-8") as f:
        for uri, entry_suite, components in sources:
            f.write(f"deb {uri} {entry_suite} {' '.join(components)}\n")
    os.rename(partial, root)
    print(f"[{time.monotonic() - started:6.1f} s] debootstrap {suite} from {mirrors[0]}",
          flush=True)


def prepared(root, suite, packages=()):
    """root, made when missing, with packages installed (no recommends) and brought up to date.
    A root whose preparation was cut off is prepared again."""
    if not os.path.isdir(root):
        make(root, suite)
    stamp = os.path.join(root, PACKAGES_STAMP)
    wanted = " ".join(sorted(packages))
    try:
        with open(stamp, encoding="utf-8") as f:
            done = f.read() == wanted
    except OSError:
        done = False
    if done:
        return root
    run(root, "dpkg", "--configure", "-a")
    run(root, "apt-get", "update", "-q")
    run(root, "apt-get", "dist-upgrade", "-y", "-q")
    if packages:
        run(root, "apt-get", "install", "-y", "-q", "--no-install-recommends", *packages)
    with open(stamp, "w", encoding="utf-8") as f:
        f.write(wanted)
    return root

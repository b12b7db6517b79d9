#!/usr/bin/env python3
"""as_user.py SCENARIO: runs one scenario file as a normal user runs it on their own machine, the
program's /dev then coming from an unprivileged user namespace. Started as a normal user, it runs
the file as that user. Started as root, it makes a system user of its own (dbus-daemon wants the
user in the password database), runs the file as that user with setpriv, every privilege gone,
and removes the user again. The user needs read access to the source and build trees only, and
gets a work folder of its own."""
import os
import pwd
import shutil
import signal
import subprocess
import sys

USER = "quellmark-e2e"


def main():
    scenario = sys.argv[1]
    command = [sys.executable, "-B", scenario]
    if os.geteuid() != 0:
        os.execv(command[0], command)
    work = os.environ["QM_E2E_WORK"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # A run that was killed may have left the user behind: it is taken as it is.
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", work, "--shell", "/usr/sbin/nologin", USER], check=True)
    user = pwd.getpwnam(USER)
    try:
        # The harness empties its work folder by removing it: the folder above it is the user's.
        os.chown(work, user.pw_uid, user.pw_gid)
        env = dict(os.environ, QM_E2E_WORK=os.path.join(work, "files"), HOME=work, USER=USER,
                   LOGNAME=USER)
        print(f"as the user {USER} ({user.pw_uid}), with no privileges", flush=True)
        proc = subprocess.Popen(
            ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups",
             "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
             "--pdeathsig=KILL", "--", *command], env=env)
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, lambda number, _frame: proc.send_signal(number))
        status = proc.wait()
    finally:
        subprocess.run(["userdel", USER], check=False)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()

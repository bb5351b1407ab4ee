# SPDX-License-Identifier: MIT
"""Debian roots for the tests and benchmarks that run the packages on another
distribution than the build's (Python 3 stdlib only; needs root, debootstrap, unshare
and bwrap).

A root is made once per machine with `debootstrap --variant=minbase` and kept in
roots_folder(): $CORVELLAN_TEST_ROOTS, else ${XDG_CACHE_HOME:-~/.cache}/corvellan-test-roots.
That is a cache of the user's, not of a build folder, so every build tree and worktree
of the machine shares the roots and a fresh build folder does not download them again.
Each root is made in a hidden folder of its own beside the others and renamed to its
final name only once it is complete (its stamp file written last), under a lock that
other makers wait on; a half-made root (an interrupted run) is never used and is
removed by the next maker. A root's name carries a digest of how it is made (suite,
packages, mirror), so a changed list makes a new root beside the old one (a worktree of
another branch may still use it; remove the folder to reclaim the space).

    ROOTS                                   # name -> RootSpec: "trixie" (Debian 13 with
                                            # WebKitGTK 4.1 and the libraries the AppImage
                                            # needs), "bookworm" (a bare Debian 12)
    unavailable()                           # why roots cannot be used here, or None
    path = ensure_root("trixie")            # made when missing (minutes), else at once
    reachable()                             # None, or why the mirror cannot be reached

    with RootSession(path) as session:      # a writable overlay over the root, removed at the end
        command = session.command(["apt-get", ...], binds=[...], ro_binds=[...])
        subprocess.run(command, ...)        # every command of a session sees the others' writes

The commands run in a mount namespace of their own (unshare), where an overlay file
system puts the session's scratch folder over the kept root, then in bwrap with that
overlay as "/": /dev and /proc of their own, /sys read-only, the X display's sockets
(/tmp/.X11-unix) and the session bus's socket folder (when the bus has one) bound in,
and the host's network (so servers on 127.0.0.1 and abstract sockets are reachable).
The kept root itself is never written after it is made.

`python3 tests/harness/roots.py [NAME...]` makes the roots (all by default) and prints
where they are and how long each took.
"""
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field

MIRROR = os.environ.get("CORVELLAN_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# Bump when the way a root is made changes: every root is then made again.
FORMAT = 1
STAMP = ".corvellan-root.json"


@dataclass(frozen=True)
class RootSpec:
    suite: str
    packages: tuple = field(default_factory=tuple)  # installed without recommends

    def key(self):
        text = json.dumps([FORMAT, self.suite, sorted(self.packages), MIRROR])
        return hashlib.sha256(text.encode()).hexdigest()[:12]


ROOTS = {
    # Debian 13 with what the README names for the AppImage on Debian (its t64 names) and
    # nothing else: the engine (which brings GTK 3, GLib, libsoup, brotli), libarchive and
    # libcurl. No FUSE: the tests run the image extracted, as the runtime does without it.
    "trixie": RootSpec("trixie", ("libwebkit2gtk-4.1-0", "libarchive13t64", "libbrotli1", "libcurl4t64")),
    # A bare Debian 12: no WebKitGTK, no GLib.
    "bookworm": RootSpec("bookworm"),
}


def roots_folder():
    if os.environ.get("CORVELLAN_TEST_ROOTS"):
        return os.environ["CORVELLAN_TEST_ROOTS"]
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "corvellan-test-roots")


def unavailable():
    """Why roots cannot be made or used on this machine, or None."""
    if os.geteuid() != 0:
        return "making and entering Debian roots needs root (debootstrap, mount namespaces, overlays)"
    missing = [t for t in ("debootstrap", "unshare", "bwrap", "mount") if shutil.which(t) is None]
    if missing:
        return f"not installed: {', '.join(missing)} (scripts/deps installs them)"
    if any(c in roots_folder() for c in ",:"):
        return f"the roots folder {roots_folder()} holds a ',' or ':', which an overlay's options cannot take"
    return None


def reachable(timeout=15):
    """None when the mirror answers, else why not."""
    url = f"{MIRROR}/dists/bookworm/Release"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=timeout):
            return None
    except OSError as e:
        return f"cannot reach {url}: {e}"


def root_path(name):
    return os.path.join(roots_folder(), f"{name}-{ROOTS[name].key()}")


def existing_root(name):
    """The root's path when it is complete, else None."""
    path = root_path(name)
    return path if os.path.isfile(os.path.join(path, STAMP)) else None


def _bwrap_root(root):
    """bwrap with `root` as "/", for making it: the host's name resolution inside."""
    return ["bwrap", "--bind", root, "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind", "/sys", "/sys",
            "--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf", "--die-with-parent", "--chdir", "/"]


def _run_logged(command, log, env=None):
    with open(log, "ab") as f:
        f.write(("$ " + " ".join(command) + "\n").encode())
        f.flush()
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env)
    if result.returncode != 0:
        with open(log, "rb") as f:
            tail = f.read()[-4000:].decode("utf-8", "replace")
        raise RuntimeError(f"{command[0]} failed with status {result.returncode}; the end of {log}:\n{tail}")


def _make(name, partial, log):
    spec = ROOTS[name]
    _run_logged(["debootstrap", "--variant=minbase", spec.suite, partial, MIRROR], log)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C")
    # The lists stay in the root: the tests ask apt about package names offline.
    _run_logged(_bwrap_root(partial) + ["apt-get", "update", "-q"], log, env)
    if spec.packages:
        _run_logged(_bwrap_root(partial) + ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                                            *spec.packages], log, env)
    _run_logged(_bwrap_root(partial) + ["apt-get", "clean"], log, env)


def ensure_root(name, progress=None):
    """The path of the complete root `name`, made first when it is missing (debootstrap
    and apt from MIRROR). Raises RuntimeError with the end of the log when making fails."""
    folder = roots_folder()
    os.makedirs(folder, exist_ok=True)
    done = existing_root(name)
    if done:
        return done
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another maker finishes first
        done = existing_root(name)
        if done:
            return done
        prefix = f".{name}-"
        for entry in os.listdir(folder):
            # Half-made roots of an interrupted run (and their logs): whoever made them
            # held the lock, so they are dead.
            if entry.startswith(prefix):
                stale = os.path.join(folder, entry)
                if os.path.isdir(stale) and not os.path.islink(stale):
                    shutil.rmtree(stale, ignore_errors=True)
                else:
                    os.unlink(stale)
        partial = tempfile.mkdtemp(prefix=prefix, dir=folder)
        log = partial + ".log"
        if progress:
            progress(f"making the {name} root in {partial} (log: {log})")
        started = time.monotonic()
        try:
            _make(name, partial, log)
            stamp = {"suite": ROOTS[name].suite, "packages": list(ROOTS[name].packages), "mirror": MIRROR,
                     "made": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                     "seconds": round(time.monotonic() - started, 1)}
            with open(os.path.join(partial, STAMP), "w") as f:
                json.dump(stamp, f)
                f.flush()
                os.fsync(f.fileno())
            os.rename(partial, root_path(name))
        except BaseException:
            shutil.rmtree(partial, ignore_errors=True)
            raise
        os.unlink(log)
        return root_path(name)


def made_in_seconds(path):
    with open(os.path.join(path, STAMP)) as f:
        return json.load(f)["seconds"]


def _bus_socket_folder():
    """The folder of the session bus's socket when its address names a path."""
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    for part in address.split(";")[0].partition(":")[2].split(","):
        key, _, value = part.partition("=")
        if key == "path":
            return os.path.dirname(value)
    return None


class RootSession:
    """A writable overlay over a kept root for a few commands; its changes are dropped by
    close() (or the `with` end)."""

    def __init__(self, root):
        self.root = root
        self.scratch = tempfile.mkdtemp(prefix="corvellan-root-session-")
        for d in ("upper", "work", "merged"):
            os.mkdir(os.path.join(self.scratch, d))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def command(self, argv, binds=(), ro_binds=(), chdir="/"):
        """The command that runs `argv` in the root (see the module's text). `binds` and
        `ro_binds` are host paths bound at the same path inside; the environment is the
        caller's."""
        upper, work, merged = (os.path.join(self.scratch, d) for d in ("upper", "work", "merged"))
        inner = ["bwrap", "--bind", merged, "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind", "/sys", "/sys",
                 "--die-with-parent"]
        shared = ["/tmp/.X11-unix"] + [p for p in (os.environ.get("XDG_RUNTIME_DIR"), _bus_socket_folder()) if p]
        for path in shared:
            if os.path.isdir(path):
                inner += ["--bind", path, path]
        for path in binds:
            inner += ["--bind", path, path]
        for path in ro_binds:
            inner += ["--ro-bind", path, path]
        inner += ["--chdir", chdir, "--", *argv]
        mount = 'mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4" && shift 4 && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", mount, "sh",
                self.root, upper, work, merged, *inner]


def main(names):
    why = unavailable()
    if why:
        print(why, file=sys.stderr)
        return 1
    for name in names or ROOTS:
        path = ensure_root(name, progress=lambda text: print(text, flush=True))
        print(f"{name}: {path} (made in {made_in_seconds(path)} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

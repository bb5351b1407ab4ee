# SPDX-License-Identifier: MIT
"""This host as a program would see it with some of its libraries missing and another
distribution's os-release, for the tests of what the programs say about missing
libraries (Python 3 stdlib only; needs root: mount namespaces, overlays, whiteouts).

    with HostView(hide=["libwebkit2gtk-4.1.so.0"], os_release='ID=fedora\\n') as view:
        subprocess.run(view.command([program, ...]), ...)

The command runs in a mount namespace of its own (unshare), where each folder holding a
hidden library (as the loader's cache names it) is an overlay whose upper layer holds a
whiteout of that name: the file is gone for the loader, ldconfig's cache still names it.
/etc/os-release (and the file it links to) shows `os_release` when given; an empty text
leaves the distribution unknown. Nothing outside the namespace changes.
"""
import os
import shutil
import subprocess
import tempfile



def unavailable():
    """Why a view cannot be made here, or None."""
    if os.geteuid() != 0:
        return "hiding libraries needs root (mount namespaces, overlays, whiteouts)"
    missing = [t for t in ("unshare", "mount", "ldconfig") if shutil.which(t) is None]
    return f"not installed: {', '.join(missing)}" if missing else None


def library_folders(soname):
    """The folders (links resolved) where the loader's cache has `soname`."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    folders = []
    for line in out.splitlines():
        name, _, rest = line.strip().partition(" ")
        if name == soname and "=>" in rest:
            folder = os.path.realpath(os.path.dirname(rest.split("=>", 1)[1].strip()))
            if folder not in folders:
                folders.append(folder)
    return folders


def _arg(n):
    return "${%d}" % n


class HostView:
    def __init__(self, hide=(), os_release=None):
        self.scratch = tempfile.mkdtemp(prefix="corvellan-host-view-")
        self.layers = {}  # library folder -> folder of whiteouts
        for soname in hide:
            folders = library_folders(soname)
            if not folders:
                raise RuntimeError(f"{soname} is not in this system's loader cache")
            for folder in folders:
                layer = self.layers.setdefault(folder, os.path.join(self.scratch, f"layer{len(self.layers)}"))
                os.makedirs(layer, exist_ok=True)
                os.mknod(os.path.join(layer, soname), 0o600 | 0o020000, os.makedev(0, 0))  # a whiteout
        self.os_release = None
        if os_release is not None:
            self.os_release = os.path.join(self.scratch, "os-release")
            with open(self.os_release, "w") as f:
                f.write(os_release)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def command(self, argv):
        steps = []
        args = []
        for folder, layer in self.layers.items():
            n = len(args)
            steps.append(f'mount -t overlay overlay -o "lowerdir={_arg(n + 1)}:{_arg(n + 2)}" "{_arg(n + 2)}"')
            args += [layer, folder]
        if self.os_release:
            steps.append(f'mount --bind "{_arg(len(args) + 1)}" /etc/os-release')
            args.append(self.os_release)
        script = " && ".join(steps + [f"shift {len(args)}", 'exec "$@"'])
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh", *args, *argv]

"""podman for the image's tests and benchmark: a storage of its own under runc, with limits this
machine accepts, and every container removed by its id."""

import os
import resource
import shutil
import subprocess
import sys

NOBODY = 65534  # the image's user and group


def private_run_folder(script):
    """Runs the script again in a private mount namespace whose /run and /var/lib/containers are
    scratch folders: podman and runc keep state and caches there whatever storage they are given,
    and none of it may land on the machine."""
    if "QUENLOR_PRIVATE_MOUNTS" in os.environ:
        return
    os.environ["QUENLOR_PRIVATE_MOUNTS"] = "1"
    scratch = ('mount -t tmpfs -o mode=0755 quenlor-run /run && mkdir -p /var/lib/containers && '
               'mount -t tmpfs -o mode=0700 quenlor-containers /var/lib/containers && exec "$@"')
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", scratch,
                          "quenlor-image", sys.executable, os.path.abspath(script)] + sys.argv[1:])


class Podman:
    """podman with a storage of its own, under runc, with limits this machine accepts."""

    def __init__(self, folder):
        self.folder = folder
        self.base = ["podman", "--root", os.path.join(folder, "root"), "--runroot", os.path.join(folder, "run"),
                     "--runtime", "runc"]
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        nofile = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
        # podman's own defaults are above what this machine grants a process: runc refuses them.
        self.limits = ["--ulimit", f"nofile={nofile}:{nofile}", "--ulimit", "nproc=4096:4096"]
        self.containers = []

    def __call__(self, *args, check=True, timeout=120):
        done = subprocess.run(self.base + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"podman {' '.join(args)} exited {done.returncode}: "
                                 f"{done.stderr.decode(errors='replace')}")
        return done

    def run(self, image, *args, options=()):
        cid = self("run", "--detach", "--read-only", "--network", "host", *self.limits, *options, image,
                   *args).stdout.decode().strip()
        self.containers.append(cid)
        return cid

    def inspect(self, what, template):
        return self("inspect", "--format", template, what).stdout.decode().strip()

    def processes(self, cid):
        """Host PIDs of the container's process 1 and of its children."""
        first = int(self.inspect(cid, "{{.State.Pid}}"))
        with open(f"/proc/{first}/task/{first}/children") as f:
            return [first] + [int(p) for p in f.read().split()]

    def logs(self, cid):
        done = self("logs", cid)
        return done.stdout + done.stderr

    def remove_everything(self):
        for cid in self.containers:
            self("rm", "--force", "--time", "0", cid, check=False)
        self("rmi", "--all", "--force", check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


def podman_cannot_run(podman):
    """Why podman cannot run a container here, or None."""
    if shutil.which("podman") is None or shutil.which("runc") is None:
        return "podman or runc is not installed (scripts/install-deps.sh test)"
    done = podman("info", check=False)
    if done.returncode != 0:
        return "podman info: " + done.stderr.decode(errors="replace").strip()
    return None

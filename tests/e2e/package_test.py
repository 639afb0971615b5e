#!/usr/bin/env python3
"""The Debian package as an administrator meets it: cpack builds it from the tested
build tree; its metadata, contents, hardening and lintian are checked; then it is
installed with apt-get (against a recorded stand-in for the service manager), its units
verified, its man page read and the program run, upgraded over itself, removed and
purged. The install happens in a private mount namespace where /usr, /etc, /var and
/run are overlays on a tmpfs, so the machine's own files never change."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import orvane_e2e as e2e  # noqa: E402

OVERLAID = ("/usr", "/etc", "/var", "/run")
MARKER = "ORVANE_PACKAGE_OVERLAY"


def overlay_root():
    """Re-runs this script with /usr, /etc and /var overlaid on a fresh tmpfs."""
    if os.environ.get(MARKER) == "1":
        return
    if os.geteuid() != 0:
        e2e.skip_script("installing a package needs root")
    lines = ["set -e", "mount -t tmpfs tmpfs /mnt"]
    for i, d in enumerate(OVERLAID):
        lines.append("mkdir -p /mnt/u%d /mnt/w%d" % (i, i))
        lines.append("mount -t overlay overlay -o lowerdir=%s,upperdir=/mnt/u%d,workdir=/mnt/w%d %s" % (d, i, i, d))
    lines.append('exec "$@"')
    try:
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                               "\n".join(lines) + "\n", "overlay", sys.executable, *sys.argv],
                   dict(os.environ, **{MARKER: "1"}))
    except OSError as e:
        e2e.skip_script("no private mount namespace: %s" % e)


overlay_root()
suite = e2e.Suite()
PACKAGE_DIR = tempfile.mkdtemp(prefix="orvane-package-")


def sh(*args, check=True, env=None):
    r = subprocess.run(args, capture_output=True, text=True, env=env)
    if check:
        assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
    return r


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            e2e.skip("%s not installed" % t)


_built = {}


def build_package(out):
    """The package, built once per run into the first `out` given."""
    if "deb" in _built:
        return _built["deb"]
    build_dir = os.path.dirname(e2e.binary())
    config = os.path.join(build_dir, "CPackConfig.cmake")
    if not os.path.exists(config):
        e2e.skip("no CPackConfig.cmake beside the binary")
    sh("cpack", "-G", "DEB", "--config", config, "-B", out)
    debs = glob.glob(os.path.join(out, "orvane_*.deb"))
    assert len(debs) == 1, os.listdir(out)
    _built["deb"] = debs[0]
    return debs[0]


EXPECTED_FILES = {
    "./usr/bin/orvane",
    "./usr/lib/systemd/system/orvane.service",
    "./usr/lib/systemd/user/orvane.service",
    "./usr/lib/sysctl.d/50-orvane.conf",
    "./usr/share/man/man1/orvane.1.gz",
    "./usr/share/doc/orvane/copyright",
    "./usr/share/doc/orvane/changelog.gz",
    "./usr/share/doc/orvane/examples/orvane.rules.yml",
}


@suite.test
def package_metadata_contents_and_lintian():
    need("cpack", "dpkg-deb", "lintian")
    with tempfile.TemporaryDirectory() as out:
        deb = shutil.copy(build_package(PACKAGE_DIR), out)
        fields = {k: sh("dpkg-deb", "-f", deb, k).stdout.strip() for k in
                  ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer")}
        assert fields["Package"] == "orvane" and fields["Architecture"] == "amd64", fields
        version = sh(e2e.binary(), "-version").stdout.split()[1]
        assert fields["Version"] == version, (fields, version)
        # Library dependencies come from dpkg-shlibdeps, with versions.
        for lib in ("libcurl4 (>=", "libc-ares2", "libspng0", "libsdbus-c++1", "libstdc++6"):
            assert lib in fields["Depends"], fields["Depends"]

        listing = sh("dpkg-deb", "-c", deb).stdout.splitlines()
        files = {l.split()[5]: l.split()[0] for l in listing if not l.endswith("/")}
        assert set(files) == EXPECTED_FILES, sorted(files)
        assert files["./usr/bin/orvane"] == "-rwxr-xr-x", files
        assert all(l.split()[1] == "root/root" for l in listing), listing
        assert "not stripped" not in sh("sh", "-c", "dpkg-deb --fsys-tarfile %s | tar -xO ./usr/bin/orvane | file -"
                                        % deb).stdout

        # Debian's hardening: a position-independent executable, relocations read-only
        # and bound at start, the stack protector and fortified libc calls.
        with tempfile.TemporaryDirectory() as x:
            sh("sh", "-c", "dpkg-deb --fsys-tarfile %s | tar -x -C %s ./usr/bin/orvane" % (deb, x))
            binary = os.path.join(x, "usr/bin/orvane")
            header = sh("readelf", "-h", binary).stdout
            assert "DYN (Position-Independent Executable file)" in header, header
            segments = sh("readelf", "-lW", binary).stdout
            assert "GNU_RELRO" in segments, segments
            dynamic = sh("readelf", "-dW", binary).stdout
            assert "BIND_NOW" in dynamic or "(FLAGS_1)" in dynamic and "NOW" in dynamic, dynamic
            symbols = sh("readelf", "--dyn-syms", "-W", binary).stdout
            assert "__stack_chk_fail" in symbols, "no stack protector"
            names = {w.split("@")[0] for w in symbols.split()}
            assert any(n.endswith("_chk") and n != "__stack_chk_fail" for n in names), "no fortified call"

        # Errors and warnings fail, notes and pedantic tags do not.
        r = sh("lintian", "--fail-on", "error,warning", deb, check=False)
        assert r.returncode == 0, r.stdout + r.stderr


def fake_service_manager(root):
    """A systemd that records what the maintainer scripts ask of it: /run/systemd/system
    (the overlaid /run) and systemctl and deb-systemd-invoke first on the search path,
    each writing its arguments to a log. Returns (env, log path)."""
    bindir = os.path.join(root, "bin")
    os.makedirs(bindir)
    calls = os.path.join(root, "calls")
    for tool in ("systemctl", "deb-systemd-invoke"):
        e2e.write_program(os.path.join(bindir, tool), 'echo "%s $*" >> %s\n' % (tool, calls))
    os.makedirs("/run/systemd/system", exist_ok=True)
    path = bindir + ":/usr/sbin:/usr/bin:/sbin:/bin"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH=path)
    # apt-get gives dpkg a search path of its own unless told otherwise.
    return env, calls, ["-o", "DPkg::Path=" + path]


def take_calls(calls):
    if not os.path.exists(calls):
        return []
    with open(calls) as f:
        lines = f.read().splitlines()
    os.remove(calls)
    return lines


def ping_range():
    with open("/proc/sys/net/ipv4/ping_group_range") as f:
        return f.read().split()


def set_ping_range(lo, hi):
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("%d %d" % (lo, hi))


@suite.test
def installs_verifies_runs_and_purges_cleanly():
    need("cpack", "apt-get", "systemd-analyze", "man")
    if os.environ.get(MARKER) != "1":
        e2e.skip("not inside the overlay")
    # The sysctl below is this network namespace's own.
    e2e.require_netns()
    with tempfile.TemporaryDirectory() as out:
        deb = shutil.copy(build_package(PACKAGE_DIR), out)
        before = set(sh("dpkg-query", "-W", "-f", "${Package}\n").stdout.split())
        # No man-db index rebuild on install: it only slows the test down.
        if os.path.exists("/var/lib/man-db/auto-update"):
            os.remove("/var/lib/man-db/auto-update")
        env, calls, apt_path = fake_service_manager(out)

        # An administrator's mask in /etc/sysctl.d keeps the package's setting away.
        os.makedirs("/etc/sysctl.d", exist_ok=True)
        os.symlink("/dev/null", "/etc/sysctl.d/50-orvane.conf")
        set_ping_range(1, 0)

        # Every dependency is on a test machine already (and nothing can be downloaded
        # from inside the namespace).
        sh("apt-get", *apt_path, "install", "-y", "-q", "--no-install-recommends", deb, env=env)
        after = set(sh("dpkg-query", "-W", "-f", "${Package}\n").stdout.split())
        assert after - before == {"orvane"}, after - before
        assert ping_range() == ["1", "0"], ping_range()
        # A first install reloads the units and starts nothing.
        done = take_calls(calls)
        assert done == ["systemctl --system daemon-reload"], done

        assert sh("/usr/bin/orvane", "-version").stdout.startswith("orvane "), "version"
        for unit, extra in (("/usr/lib/systemd/system/orvane.service", []),
                            ("/usr/lib/systemd/user/orvane.service", ["--user"])):
            with tempfile.TemporaryDirectory() as runtime:
                os.chmod(runtime, 0o700)
                r = sh("systemd-analyze", "verify", *extra, unit, check=False,
                       env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
                assert r.returncode == 0 and not r.stderr.strip(), (unit, r.stdout, r.stderr)
            with open(unit) as f:
                text = f.read()
            assert "ExecReload=kill -HUP $MAINPID\n" in text and " $ORVANE_OPTS\n" in text, text
        with open("/usr/lib/systemd/system/orvane.service") as f:
            text = f.read()
        assert "EnvironmentFile=-/etc/default/orvane\n" in text, text
        assert "ExecStart=/usr/bin/orvane -no-gui -addr 127.0.0.1:9876 $ORVANE_OPTS\n" in text, text
        score = sh("systemd-analyze", "security", "--offline=true",
                   "/usr/lib/systemd/system/orvane.service", check=False).stdout
        exposure = float(score.rsplit("Overall exposure level for orvane.service:", 1)[1].split()[0])
        assert exposure <= 2.0, score
        print("systemd-analyze security: %.1f" % exposure, flush=True)

        page = sh("man", "--warnings", "orvane", env=dict(os.environ, MANWIDTH="80"))
        assert not page.stderr.strip(), page.stderr
        for part in ("SYNOPSIS", "OPTIONS", "-version", "/metrics", "FILES", "SIGNALS", "EXIT STATUS", "EXAMPLES",
                     "SIGHUP"):
            assert part in page.stdout, part
        # The paths the man page names are the ones the package ships.
        named = {p.rstrip(".") for p in re.findall(r"/usr/lib/[\w./-]+", page.stdout)}
        assert named and all(os.path.exists(p) for p in named), named

        # Upgrade over itself, mask lifted: the setting applies through the system's own
        # mechanism, and a running service would be restarted.
        os.remove("/etc/sysctl.d/50-orvane.conf")
        sh("dpkg", "-i", deb, env=env)
        assert ping_range() == ["0", "2147483647"], ping_range()
        done = take_calls(calls)
        assert done == ["systemctl --system daemon-reload", "deb-systemd-invoke try-restart orvane.service"], done

        # The service's state, as a run of it leaves it.
        os.makedirs("/var/lib/private/orvane/.local/share/orvane")
        os.symlink("private/orvane", "/var/lib/orvane")

        sh("apt-get", *apt_path, "remove", "-y", "-q", "orvane", env=env)
        done = take_calls(calls)
        assert done == ["deb-systemd-invoke stop orvane.service", "systemctl --system daemon-reload"], done
        assert os.path.isdir("/var/lib/private/orvane"), "remove keeps the state"
        for path in EXPECTED_FILES:
            assert not os.path.exists(path[1:]), path

        sh("apt-get", *apt_path, "purge", "-y", "-q", "orvane", env=env)
        assert set(sh("dpkg-query", "-W", "-f", "${Package}\n").stdout.split()) == before
        assert not os.path.lexists("/var/lib/orvane") and not os.path.exists("/var/lib/private/orvane")
        assert not glob.glob("/var/lib/dpkg/info/orvane.*"), glob.glob("/var/lib/dpkg/info/orvane.*")


try:
    suite.run()
finally:
    shutil.rmtree(PACKAGE_DIR, ignore_errors=True)

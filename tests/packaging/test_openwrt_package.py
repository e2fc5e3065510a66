"""Tests of the OpenWrt package files: the procd init script (shellcheck, and its start under a
stand-in for procd's shell functions that records what it is given), the sample settings file
against the settings the daemon reads, and the paths the three files and the Makefile share.

Usage: [KAVRO_BUILD_DIR=<build tree with kavrod>] python3 test_openwrt_package.py [unittest options]
(the install tree is checked only with a build tree; ctest gives it its own)
"""

import glob
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGE = os.path.join(ROOT, "packaging", "openwrt", "kavrod")
INIT = os.path.join(PACKAGE, "files", "kavrod.init")
ENV = os.path.join(PACKAGE, "files", "kavrod.env")
MAKEFILE = os.path.join(PACKAGE, "Makefile")
RESET_HOOK = os.path.join(PACKAGE, "files", "reset-button")
RESET_SETUP = os.path.join(PACKAGE, "files", "reset-button-setup")
SELF_UPDATE = os.path.join(PACKAGE, "files", "self-update")

# procd's shell API as /lib/functions/procd.sh offers it to init scripts; each stand-in writes
# one line per call to $RECORD: the function's name, then every argument in brackets.
PROCD_STANDIN = r"""
record() {
	name="$1"
	shift
	line="$name"
	for arg in "$@"; do
		line="$line [$arg]"
	done
	printf '%s\n' "$line" >>"$RECORD"
}
procd_open_instance() { record open_instance "$@"; }
procd_close_instance() { record close_instance "$@"; }
procd_set_param() { record set_param "$@"; }
procd_append_param() { record append_param "$@"; }
procd_add_jail() { record add_jail "$@"; }
procd_open_trigger() { record open_trigger "$@"; }
procd_close_trigger() { record close_trigger "$@"; }
procd_add_reload_trigger() { record add_reload_trigger "$@"; }
"""

# The router's own reset button script as the OpenWrt notes describe it, written for this test:
# procd runs it with ACTION and SEEN; "pressed" arms a timer of the exit status in seconds when there
# is an overlay, "timeout" shows the failsafe LED, "released" reboots under 1 s and factory-resets
# from 5 s on. FACTORY is jffs2reset (23.05, 24.10) or factoryreset (25.12); KAVRO_T_MOUNTS stands
# for /proc/mounts.
STOCK_BUTTON = r"""#!/bin/sh

OVERLAY="$(grep ' /overlay ' "$KAVRO_T_MOUNTS")"

case "$ACTION" in
pressed)
	[ -z "$OVERLAY" ] && exit 0
	exit 5
	;;
timeout)
	set_state failsafe
	;;
released)
	if [ "$SEEN" -lt 1 ]; then
		reboot
	elif [ "$SEEN" -ge 5 ] && [ -n "$OVERLAY" ]; then
		FACTORY -y && reboot
	fi
	;;
esac

exit 0
"""

# Stand-ins for the router programs the button scripts call: each records its name and arguments.
BUTTON_PROGRAMS = ("reboot", "jffs2reset", "factoryreset", "set_state", "logger")

# Settings read by code that exists only for tests.
TEST_ONLY = re.compile(r"^KAVRO_(T_\w+|WRITE_FIXTURES)$")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def source_files():
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.*"), recursive=True):
        if path.endswith((".cc", ".h")) and not path.endswith("_test.cc"):
            yield path


def settings_in_source():
    """{key: default or None} of every setting the daemon's code names; the default where it is
    read with Setting(env, key, "default"), the empty text where its value is taken as it is."""
    keys = {}
    for path in source_files():
        text = read(path)
        for key in re.findall(r'"((?:KAVRO_[A-Z0-9_]+)|TMPDIR)"', text):
            if not TEST_ONLY.match(key):
                keys.setdefault(key, None)
        for key, default in re.findall(r'Setting\(\s*env,\s*"([A-Z0-9_]+)",\s*"([^"]*)"\)', text):
            keys[key] = default
        for key in re.findall(r'=\s*env\("([A-Z0-9_]+)"\);', text):
            if keys.get(key) is None:
                keys[key] = ""
    return keys


def env_file_entries():
    """[(key, value, active, comment above)] of the sample: active lines are read by the daemon,
    commented-out KEY=value lines show a setting and its default."""
    entries = []
    comment = []
    for raw in read(ENV).splitlines():
        line = raw.strip()
        m = re.match(r"^(#?)([A-Z][A-Z0-9_]*)=(.*)$", line)
        if m:
            entries.append((m.group(2), m.group(3), m.group(1) == "", " ".join(comment)))
        elif line.startswith("#"):
            comment.append(line.lstrip("# "))
            continue
        comment = []
    return entries


class InitScriptTest(unittest.TestCase):
    def test_shellcheck_finds_nothing(self):
        if shutil.which("shellcheck") is None:
            self.fail("shellcheck is not installed (scripts/install-deps.sh installs it)")
        done = subprocess.run(["shellcheck", "--shell=sh", INIT], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def start(self):
        """The lines the stand-in recorded while the script's start_service ran under sh."""
        tmp = tempfile.mkdtemp(prefix="kavro-init-")
        self.addCleanup(shutil.rmtree, tmp)
        standin = os.path.join(tmp, "procd.sh")
        record = os.path.join(tmp, "record")
        with open(standin, "w", encoding="utf-8") as f:
            f.write(PROCD_STANDIN)
        script = '. "$1" && . "$2" && start_service && echo "$START $STOP $USE_PROCD"'
        done = subprocess.run(["sh", "-eu", "-c", script, "sh", standin, INIT],
                              capture_output=True, text=True, env={"RECORD": record,
                                                                   "PATH": "/usr/bin:/bin"})
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        self.assertEqual(done.stdout, "95 10 1\n")
        return read(record).splitlines()

    def test_start_service_gives_procd_one_supervised_instance(self):
        self.assertEqual(self.start(), [
            "open_instance",
            "set_param [command] [/usr/sbin/kavrod]",
            "set_param [env] [KAVRO_ENV_FILE=/etc/kavro/kavrod.env]",
            "set_param [respawn] [120] [5] [10]",
            "set_param [term_timeout] [30]",
            "set_param [limits] [nofile=4096 4096] [core=0]",
            "set_param [stdout] [1]",
            "set_param [stderr] [1]",
            "set_param [file] [/etc/kavro/kavrod.env]",
            "close_instance",
        ])

    def test_the_script_the_binary_and_the_settings_file_are_where_the_package_puts_them(self):
        params = {}
        for line in self.start():
            words = re.findall(r"\[([^\]]*)\]", line)
            if line.startswith("set_param"):
                params[words[0]] = words[1:]
        makefile = read(MAKEFILE)
        installed = dict((dest, src) for src, dest in re.findall(
            r"\$\(INSTALL_\w+\) (\S+) \$\(1\)(\S+)", makefile))
        self.assertIn(params["command"][0], installed)
        self.assertTrue(installed[params["command"][0]].endswith("/kavrod"))
        self.assertEqual(installed.get("/etc/init.d/kavrod"), "./files/kavrod.init")
        env_file = params["env"][0].split("=", 1)[1]
        self.assertEqual(installed.get(env_file), "./files/kavrod.env")
        self.assertEqual(params["file"], [env_file])
        conffiles = re.search(r"define Package/kavrod/conffiles\n(.*?)\nendef", makefile, re.S)
        self.assertEqual(conffiles.group(1).split(), [env_file])
        # The portal files go where the daemon looks for them by default.
        self.assertIn("$(1)/usr/share/kavro/portal/", makefile)
        self.assertEqual(settings_in_source()["KAVRO_PORTAL_DIR"], "/usr/share/kavro/portal")
        # Respawn: a crash loop ends; a stop leaves time for the journal to close.
        retry = int(params["respawn"][2])
        self.assertGreater(retry, 0)
        self.assertGreaterEqual(int(params["term_timeout"][0]), 10)


class ResetButtonTest(unittest.TestCase):
    """The hook in a copy of the router's own button script, pressed for a table of hold times
    with stand-ins for the programs it would run; and the line that sources it added and taken
    out again."""

    FLAG = "flag"
    FACTORY_RESET = ["set_state failsafe", "FACTORY -y", "reboot"]
    # (seconds held, overlay mounted, what happens)
    HOLDS = [
        (0, True, ["reboot"]),
        (1, True, []),
        (2, True, []),
        (3, True, FLAG),
        (5, True, FLAG),
        (8, True, FLAG),
        (9, True, FACTORY_RESET),
        (20, True, FACTORY_RESET),
        (0, False, ["reboot"]),
        (5, False, FLAG),
        (9, False, []),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavro-button-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        for name in BUTTON_PROGRAMS:
            self.write("bin/" + name, '#!/bin/sh\nprintf "%s\\n" "${0##*/}${*:+ $*}" >>"$RECORD"\n', 0o755)
        self.hook = self.write("share/reset-button", read(RESET_HOOK), 0o644)
        self.flag = self.path("run/kavro/owner-reset")
        # The daemon takes the first line of a key and drops one pair of quotes.
        self.env_file = self.write("kavrod.env", '# settings\n KAVRO_RESET_FLAG = "%s"\n'
                                   "KAVRO_RESET_FLAG=%s\n" % (self.flag, self.path("elsewhere")))

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, text, mode=0o644):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def stock(self, factory="jffs2reset"):
        return self.write("rc.button/reset", STOCK_BUTTON.replace("FACTORY", factory), 0o755)

    def setup_script(self, action, button):
        done = subprocess.run([RESET_SETUP, action, button, self.hook], capture_output=True,
                              text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def hold(self, button, seconds, overlay=True):
        """What the programs were asked to do while procd ran `button` for one press."""
        record = self.path("record")
        if os.path.exists(record):
            os.remove(record)
        mounts = self.write("mounts", "overlayfs:/overlay /overlay overlay rw 0 0\n"
                            if overlay else "tmpfs /tmp tmpfs rw 0 0\n")

        def run(action, seen):
            env = {"PATH": self.bin + ":/usr/bin:/bin", "ACTION": action, "BUTTON": "reset",
                   "SEEN": str(seen), "RECORD": record, "KAVRO_T_MOUNTS": mounts,
                   "KAVRO_ENV_FILE": self.env_file}
            done = subprocess.run([button], capture_output=True, text=True, env=env)
            self.assertEqual((done.stdout, done.stderr), ("", ""), action)
            return done.returncode

        timer = run("pressed", 0)
        if 0 < timer <= seconds:
            self.assertEqual(run("timeout", timer), 0)
        run("released", seconds)
        return read(record).splitlines() if os.path.exists(record) else []

    def test_hold_times(self):
        for factory in ("jffs2reset", "factoryreset"):
            button = self.stock(factory)
            # The router's logic alone erases everything on the owner's hold.
            self.assertEqual(self.hold(button, 5),
                             [w.replace("FACTORY", factory) for w in self.FACTORY_RESET])
            self.setup_script("add", button)
            for seconds, overlay, outcome in self.HOLDS:
                with self.subTest(factory=factory, seconds=seconds, overlay=overlay):
                    if os.path.exists(self.flag):
                        os.remove(self.flag)
                    before = int(time.time())
                    done = self.hold(button, seconds, overlay)
                    after = int(time.time())
                    if outcome != self.FLAG:
                        self.assertEqual(done, [w.replace("FACTORY", factory) for w in outcome])
                        self.assertFalse(os.path.exists(self.flag))
                        continue
                    self.assertEqual(len(done), 1, done)
                    self.assertTrue(done[0].startswith("logger -t kavrod -p user.notice "), done)
                    self.assertEqual(stat.S_IMODE(os.lstat(self.flag).st_mode), 0o600)
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.flag)).st_mode),
                                     0o700)
                    self.assertIn(int(read(self.flag)), range(before, after + 1))
                    self.assertEqual(os.listdir(os.path.dirname(self.flag)), ["owner-reset"])

    def test_a_flag_directory_others_can_write_gets_no_flag(self):
        button = self.stock()
        self.setup_script("add", button)
        os.makedirs(os.path.dirname(self.flag))
        os.chmod(os.path.dirname(self.flag), 0o777)
        done = self.hold(button, 4)
        self.assertEqual(len(done), 1, done)
        self.assertTrue(done[0].startswith("logger -t kavrod -p user.err "), done)
        self.assertFalse(os.path.exists(self.flag))

    def test_removal_leaves_the_stock_file_byte_for_byte(self):
        button = self.stock()
        stock = read(button)
        self.setup_script("add", button)
        self.setup_script("add", button)
        lines = read(button).splitlines(keepends=True)
        self.assertEqual(lines[1], "[ -f %s ] && . %s\n" % (self.hook, self.hook))
        self.assertEqual(lines[:1] + lines[2:], stock.splitlines(keepends=True))
        # A line left behind without the hook changes nothing.
        os.rename(self.hook, self.hook + ".gone")
        self.assertEqual(self.hold(button, 5), ["set_state failsafe", "jffs2reset -y", "reboot"])
        os.rename(self.hook + ".gone", self.hook)
        for _ in range(2):
            self.setup_script("remove", button)
            with open(button, "rb") as f:
                self.assertEqual(f.read(), stock.encode())
            self.assertEqual(stat.S_IMODE(os.stat(button).st_mode), 0o755)
        # A router without the button script gets none.
        missing = self.path("none/reset")
        self.setup_script("add", missing)
        self.assertFalse(os.path.exists(missing))

    def test_the_package_installs_the_hook_where_its_line_looks(self):
        makefile = read(MAKEFILE)
        installed = dict((dest, src) for src, dest in re.findall(
            r"\$\(INSTALL_\w+\) (\S+) \$\(1\)(\S+)", makefile))
        setup = read(RESET_SETUP)
        hook = re.search(r"hook=\$\{3:-(\S+)\}", setup).group(1)
        self.assertEqual(installed.get(hook), "./files/reset-button")
        setup_path = [dest for dest, src in installed.items() if src.endswith("reset-button-setup")]
        self.assertEqual(len(setup_path), 1)
        for script in (read(INIT), read(os.path.join(PACKAGE, "files", "kavrod.uci-defaults")),
                       re.search(r"define Package/kavrod/prerm\n(.*?)\nendef", makefile,
                                 re.S).group(1)):
            self.assertIn(setup_path[0], script)
        for path in (RESET_HOOK, RESET_SETUP):
            done = subprocess.run(["shellcheck", "--shell=sh", path], capture_output=True,
                                  text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class SelfUpdateTest(unittest.TestCase):
    """The update program under a temporary root, with stand-ins for the package managers, the
    init script and the daemon. A package file holds the version it installs; "broken" installs a
    daemon that does not run."""

    # A stand-in package manager: records its arguments, fails on a package named *fail*, and
    # "installs" the package by copying its content to $ROOT/installed.
    MANAGER = '#!/bin/sh\necho "${0##*/} $*" >>"$RECORD"\neval "last=\\${$#}"\n' \
        'case "$last" in *fail*) exit 1 ;; esac\ncp "$last" "$KAVRO_T_ROOT/installed"\n'
    INIT = '#!/bin/sh\necho "init $*" >>"$RECORD"\n'
    KAVROD = '#!/bin/sh\nv=$(cat "$KAVRO_T_ROOT/installed")\n[ "$v" != broken ] || exit 1\n' \
        'echo "kavrod-$v"\n'
    LOGGER = '#!/bin/sh\necho "logger $*" >>"$RECORD"\n'

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kavro-update-")
        self.addCleanup(shutil.rmtree, self.root)
        self.record = os.path.join(self.root, "record")
        for path, text in (("bin/opkg", self.MANAGER), ("bin/apk", self.MANAGER),
                           ("bin/logger", self.LOGGER), ("etc/init.d/kavrod", self.INIT),
                           ("usr/sbin/kavrod", self.KAVROD), ("installed", "0.2.8")):
            self.put(path, text)
        os.makedirs(os.path.join(self.root, "tmp"))

    def put(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(full, 0o755)
        return full

    def kept(self):
        keep = os.path.join(self.root, "etc/kavro/packages")
        return {name: read(os.path.join(keep, name)) for name in sorted(os.listdir(keep))}

    def update(self, *args):
        if os.path.exists(self.record):
            os.remove(self.record)
        env = {"PATH": os.path.join(self.root, "bin") + ":/usr/bin:/bin",
               "KAVRO_T_ROOT": self.root, "RECORD": self.record}
        done = subprocess.run([SELF_UPDATE, *args], capture_output=True, text=True, env=env)
        self.assertEqual((done.stdout, done.stderr), ("", ""))
        lines = read(self.record).splitlines()
        calls = [line for line in lines if not line.startswith("logger")]
        logs = [line.split()[4] for line in lines if line.startswith("logger")]
        return done.returncode, calls, logs

    def test_updates_roll_back_and_keep_the_packages(self):
        tmp = os.path.join(self.root, "tmp")
        # (package name, content, version asked, kept before, exit, calls, log levels, kept after)
        steps = [
            ("kavrod_0.2.8.ipk", "0.2.8", "0.2.8", 0,
             ["opkg install --force-downgrade --force-reinstall {pkg}", "init restart"],
             ["user.notice", "user.notice"], {"current.ipk": "0.2.8"}),
            ("kavrod_0.2.9.ipk", "0.2.9", "0.2.9", 0,
             ["opkg install --force-downgrade --force-reinstall {pkg}", "init restart"],
             ["user.notice", "user.notice"], {"current.ipk": "0.2.9", "previous.ipk": "0.2.8"}),
            # A daemon that does not run: the kept one goes back.
            ("kavrod_0.3.0.ipk", "broken", "0.3.0", 1,
             ["opkg install --force-downgrade --force-reinstall {pkg}", "init restart",
              "opkg install --force-downgrade --force-reinstall {keep}/current.ipk",
              "init restart"],
             ["user.notice", "user.err", "user.warning", "user.notice"],
             {"current.ipk": "0.2.9", "previous.ipk": "0.2.8"}),
            # One that reports another version than the cloud announced.
            ("kavrod_0.3.1.ipk", "0.3.2", "0.3.1", 1, None, None,
             {"current.ipk": "0.2.9", "previous.ipk": "0.2.8"}),
            # The package manager refuses.
            ("kavrod_fail.ipk", "0.3.3", "0.3.3", 1, None, None,
             {"current.ipk": "0.2.9", "previous.ipk": "0.2.8"}),
            # 25.12: apk, trusting the SDK's own signature.
            ("kavrod-0.3.4-r1.apk", "0.3.4", "0.3.4", 0,
             ["apk add --allow-untrusted {pkg}", "init restart"], ["user.notice", "user.notice"],
             {"current.ipk": "0.2.9", "previous.ipk": "0.2.8", "current.apk": "0.3.4"}),
        ]
        keep = os.path.join(self.root, "etc/kavro/packages")
        for name, content, version, code, calls, logs, kept in steps:
            with self.subTest(package=name):
                pkg = self.put("tmp/" + name, content)
                got_code, got_calls, got_logs = self.update(pkg, version)
                self.assertEqual(got_code, code)
                if calls is not None:
                    self.assertEqual(got_calls, [c.format(pkg=pkg, keep=keep) for c in calls])
                    self.assertEqual(got_logs, logs)
                self.assertEqual(self.kept(), kept)
                self.assertEqual(read(os.path.join(self.root, "installed")),
                                 content if code == 0 else kept.get("current.ipk"))
                # A package that went in is not left behind in the download directory.
                self.assertEqual(os.path.exists(pkg), code != 0)
                self.assertEqual(os.listdir(tmp), [name] if code else [])
                if code:
                    os.remove(pkg)

        code, calls, _ = self.update("--rollback")
        self.assertEqual(code, 0)
        self.assertEqual(calls[0], "opkg install --force-downgrade --force-reinstall "
                         + keep + "/previous.ipk")
        self.assertEqual(read(os.path.join(self.root, "installed")), "0.2.8")
        self.assertEqual(self.kept(), {"current.ipk": "0.2.8", "previous.ipk": "0.2.9",
                                       "current.apk": "0.3.4"})

    def test_the_package_ships_it_where_the_daemon_looks(self):
        installed = dict((dest, src) for src, dest in re.findall(
            r"\$\(INSTALL_\w+\) (\S+) \$\(1\)(\S+)", read(MAKEFILE)))
        self.assertEqual(installed.get(settings_in_source()["KAVRO_SELF_UPDATE"]),
                         "./files/self-update")
        done = subprocess.run(["shellcheck", "--shell=sh", SELF_UPDATE], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class InstallTreeTest(unittest.TestCase):
    def test_the_package_takes_the_daemon_and_the_portal_from_the_install_tree(self):
        build = os.environ.get("KAVRO_BUILD_DIR")
        if not build:
            self.skipTest("KAVRO_BUILD_DIR names no build tree")
        tmp = tempfile.mkdtemp(prefix="kavro-install-")
        self.addCleanup(shutil.rmtree, tmp)
        # As the SDK's cmake.mk runs it: prefix /usr, into a staging folder.
        done = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"],
                              capture_output=True, text=True, env=dict(os.environ, DESTDIR=tmp))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        installed = re.search(r"define Package/kavrod/install\n(.*?)\nendef", read(MAKEFILE), re.S)
        taken = re.findall(r"\$\(PKG_INSTALL_DIR\)(/\S+)", installed.group(1))
        self.assertIn("/usr/sbin/kavrod", taken)
        self.assertIn("/usr/share/kavro/portal/.", taken)
        for path in taken:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(tmp + path), path)
        self.assertTrue(os.access(os.path.join(tmp, "usr/sbin/kavrod"), os.X_OK))
        portal = os.path.join(ROOT, "portal")
        self.assertEqual(sorted(os.listdir(os.path.join(tmp, "usr/share/kavro/portal"))),
                         sorted(os.listdir(portal)))
        # Nothing is built where the sources are copied to.
        self.assertRegex(read(MAKEFILE), r"(?m)^CMAKE_BINARY_SUBDIR:=\S+$")


class SampleSettingsTest(unittest.TestCase):
    def test_every_setting_the_daemon_reads_is_shown_once_with_its_default(self):
        source = settings_in_source()
        self.assertIn("KAVRO_DATA_DIR", source)
        entries = env_file_entries()
        keys = [key for key, _, _, _ in entries]
        self.assertEqual(sorted(set(keys)), sorted(keys), "a setting is shown twice")
        self.assertEqual(sorted(keys), sorted(source))
        for key, value, active, comment in entries:
            default = source[key]
            if default is None:
                continue
            with self.subTest(key=key):
                if active or value != default:
                    shown = "empty" if default == "" else default
                    self.assertIn("Default: %s" % shown, comment)

    def test_only_the_first_start_settings_are_active(self):
        active = {key: value for key, value, on, _ in env_file_entries() if on}
        self.assertEqual(active, {"KAVRO_COIN_BOX": "simulated", "KAVRO_ROUTER": "mock"})

    def test_every_line_is_a_comment_a_blank_or_a_setting(self):
        for number, raw in enumerate(read(ENV).splitlines(), 1):
            line = raw.strip()
            with self.subTest(line=number):
                self.assertTrue(line == "" or line.startswith("#")
                                or re.match(r"^[A-Z][A-Z0-9_]*=\S", line), raw)


if __name__ == "__main__":
    unittest.main(verbosity=2)

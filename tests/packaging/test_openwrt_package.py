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
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGE = os.path.join(ROOT, "packaging", "openwrt", "kavrod")
INIT = os.path.join(PACKAGE, "files", "kavrod.init")
ENV = os.path.join(PACKAGE, "files", "kavrod.env")
MAKEFILE = os.path.join(PACKAGE, "Makefile")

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

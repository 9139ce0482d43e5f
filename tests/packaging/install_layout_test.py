#!/usr/bin/python3
"""`cmake --install` into a prefix lays out exactly one installation, and the
program started from there runs in it.

usage: install_layout_test.py BUILD_DIR EXPECTED_VERSION_CODE
"""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = None
CODE = None
NAME = "OrvaneTikTok短视频矩阵系统"
EXPECTED = {NAME, "orvane_window.so", "carried/updater", "assets/app_icon.ico", "release.json"}


class InstallLayout(unittest.TestCase):
    def setUp(self):
        self.prefix = pathlib.Path(tempfile.mkdtemp()) / "installation"
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(self.prefix)], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def tearDown(self):
        shutil.rmtree(self.prefix.parent)

    def test_the_prefix_holds_the_program_and_nothing_else(self):
        files = {p.relative_to(self.prefix).as_posix() for p in self.prefix.rglob("*") if p.is_file()}
        # Qt's Chinese texts come along where the build machine has them.
        self.assertEqual(files - {"translations/qtbase_zh_CN.qm"}, EXPECTED)
        for program in [NAME, "carried/updater"]:
            self.assertTrue(os.access(self.prefix / program, os.X_OK), program)
        record = json.loads((self.prefix / "release.json").read_text(encoding="utf-8"))
        self.assertEqual(record["versionCode"], int(CODE))
        self.assertTrue(record["version"])

    def test_the_installed_program_starts_and_keeps_its_data_beside_itself(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=str(self.prefix.parent))
        window = subprocess.Popen([str(self.prefix / NAME)], cwd="/", env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            runtime_updater = self.prefix / "assets" / "updater"
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not (runtime_updater.exists() and (self.prefix / "assets" / "instance.lock").exists()):
                time.sleep(0.1)
            self.assertIsNone(window.poll(), "the window is still running")
            self.assertEqual(runtime_updater.read_bytes(), (self.prefix / "carried" / "updater").read_bytes())
        finally:
            window.send_signal(signal.SIGTERM)
            try:
                window.wait(timeout=20)
            except subprocess.TimeoutExpired:
                window.kill()
                window.wait()


if __name__ == "__main__":
    CODE = sys.argv.pop(2)
    BUILD = sys.argv.pop(1)
    unittest.main()

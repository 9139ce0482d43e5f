#!/usr/bin/python3
"""The desktop launcher of the Debian package, run for real against a packaged
tree and the operator's copy in a temporary folder.

usage: launcher_test.py LAUNCHER
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = None
NAME = "OrvaneTikTok短视频矩阵系统"
# The stand-in main program notes where it was started from.
PROGRAM = '#!/bin/sh\necho "$0" >> "$(dirname "$0")/runs.txt"\n'


def write(path, text, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    path.chmod(mode)


def package(root, code, files):
    if root.exists():
        shutil.rmtree(root)
    write(root / NAME, PROGRAM, 0o755)
    write(root / "release.json", json.dumps({"version": f"V{code}", "versionCode": code}))
    for name, text in files.items():
        write(root / name, text)


class Launcher(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.packaged = self.dir / "opt"
        self.copy = self.dir / "home" / "data" / "orvane" / NAME
        package(self.packaged, 1000005, {"orvane_window.so": "v5", "translations/qtbase_zh_CN.qm": "qm"})

    def tearDown(self):
        shutil.rmtree(self.dir)

    def launch(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.dir / "home"), "XDG_DATA_HOME": str(self.dir / "home" / "data"),
               "ORVANE_PACKAGED_DIR": str(self.packaged)}
        return subprocess.run(["/bin/sh", LAUNCHER], env=env, capture_output=True, text=True, timeout=60)

    def runs(self):
        return (self.copy / "runs.txt").read_text().splitlines()

    def test_first_start_copies_the_program_and_starts_the_copy(self):
        result = self.launch()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.runs(), [str(self.copy / NAME)])
        for name in [NAME, "release.json", "orvane_window.so", "translations/qtbase_zh_CN.qm"]:
            self.assertEqual((self.copy / name).read_bytes(), (self.packaged / name).read_bytes(), name)
        self.assertTrue(os.access(self.copy / NAME, os.X_OK))

    def test_the_same_version_leaves_the_copy_as_it_is(self):
        self.launch()
        write(self.copy / "orvane_window.so", "patched by an update")
        self.launch()
        self.assertEqual((self.copy / "orvane_window.so").read_text(), "patched by an update")
        self.assertEqual(len(self.runs()), 2)

    def test_a_newer_package_refreshes_an_older_copy_and_keeps_the_data(self):
        self.launch()
        write(self.copy / "assets" / "config.json", "{}")
        package(self.packaged, 1000006, {"orvane_window.so": "v6", "说明.txt": "new"})
        result = self.launch()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.copy / "orvane_window.so").read_text(), "v6")
        self.assertEqual((self.copy / "说明.txt").read_text(), "new")
        self.assertFalse((self.copy / "translations" / "qtbase_zh_CN.qm").exists(), "dropped by the new package")
        self.assertEqual(json.loads((self.copy / "release.json").read_text())["versionCode"], 1000006)
        self.assertEqual((self.copy / "assets" / "config.json").read_text(), "{}")

    def test_a_copy_an_update_brought_further_is_not_touched(self):
        self.launch()
        write(self.copy / "release.json", json.dumps({"versionCode": 1000009}))
        write(self.copy / "orvane_window.so", "v9")
        package(self.packaged, 1000006, {"orvane_window.so": "v6"})
        self.launch()
        self.assertEqual((self.copy / "orvane_window.so").read_text(), "v9")

    def test_an_older_copy_in_use_is_started_as_it_is(self):
        for busy in ["update under way", "a program runs from the copy"]:
            with self.subTest(busy):
                self.launch()
                held = None
                if busy == "update under way":
                    (self.copy / "assets" / ".update_work").mkdir(parents=True)
                else:
                    shutil.copy("/bin/sleep", self.copy / "worker")
                    held = subprocess.Popen([str(self.copy / "worker"), "30"])
                    time.sleep(0.2)
                package(self.packaged, 1000006, {"orvane_window.so": "v6"})
                try:
                    result = self.launch()
                finally:
                    if held:
                        held.kill()
                        held.wait()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.copy / "orvane_window.so").read_text(), "v5")
                self.assertIn("in use or being updated", result.stderr)
                self.assertEqual(len(self.runs()), 2, "the copy is started all the same")
                shutil.rmtree(self.copy)
                package(self.packaged, 1000005, {"orvane_window.so": "v5"})


if __name__ == "__main__":
    LAUNCHER = sys.argv.pop(1)
    unittest.main()

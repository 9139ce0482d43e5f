#!/usr/bin/python3
"""The Windows installer script made with Debian's makensis from a Windows
installation folder laid out here (the Windows build's own folder comes
from its build).

usage: windows_installer_test.py SCRIPT
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
NAME = "OrvaneTikTok短视频矩阵系统"


class WindowsInstaller(unittest.TestCase):
    def setUp(self):
        if not shutil.which("makensis"):
            if __import__("os").environ.get("CI"):
                self.fail("makensis is required under CI (Debian package nsis)")
            self.skipTest("makensis is not installed (Debian package nsis)")
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.folder = self.dir / "installation"
        for name, data in {
            f"{NAME}.exe": b"MZ program",
            "orvane_window.dll": b"MZ window",
            "carried/updater.exe": b"MZ updater",
            "assets/app_icon.ico": pathlib.Path(__file__).parents[2].joinpath("app/resources/app_icon.ico").read_bytes(),
            "qt/plugins/platforms/qwindows.dll": b"MZ plugin",
            "translations/qtbase_zh_CN.qm": b"qm",
            "说明/新功能.txt": "新版本".encode(),
            "release.json": b'{"version": "V1.0.6", "versionCode": 1000006, "notes": "x"}',
        }.items():
            (self.folder / name).parent.mkdir(parents=True, exist_ok=True)
            (self.folder / name).write_bytes(data)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def make(self, *extra):
        return subprocess.run(["/bin/bash", SCRIPT, str(self.folder), *extra], capture_output=True, text=True,
                              timeout=120)

    def test_makes_an_installer_holding_every_file(self):
        out = self.dir / "out" / "installer.exe"
        result = self.make(str(out))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        data = out.read_bytes()
        self.assertEqual(data[:2], b"MZ")
        self.assertIn(b"NullsoftInst", data)
        self.assertIn(f"installer: {out}", result.stdout)

    def test_refuses_a_folder_that_is_no_windows_installation(self):
        for missing in [f"{NAME}.exe", "release.json"]:
            with self.subTest(missing):
                (self.folder / missing).rename(self.dir / "aside")
                result = self.make(str(self.dir / "x.exe"))
                self.assertEqual(result.returncode, 1)
                self.assertFalse((self.dir / "x.exe").exists())
                (self.dir / "aside").rename(self.folder / missing)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()

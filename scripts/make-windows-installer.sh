#!/usr/bin/env bash
# Makes the Windows installer from a Windows installation folder (as the
# Windows build's `cmake --install` lays it out), on this machine, with NSIS:
#
#   bash scripts/make-windows-installer.sh FOLDER [OUT.exe]
#
# The installer installs per user, without administrator rights, into
# %LOCALAPPDATA%\Programs\<program name>, with shortcuts in the start menu
# and on the desktop and an uninstaller that leaves the operator's data.
# OUT defaults to build/packages/<program name>-<version>-windows-x64.exe.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
folder=$(realpath "$1")
name="OrvaneTikTok短视频矩阵系统"
command -v makensis >/dev/null || { echo "makensis is missing (Debian package nsis)" >&2; exit 1; }
[ -f "$folder/$name.exe" ] || { echo "$folder holds no $name.exe: not a Windows installation folder" >&2; exit 1; }
[ -f "$folder/release.json" ] || { echo "$folder holds no release.json" >&2; exit 1; }
[ -f "$folder/assets/app_icon.ico" ] || { echo "$folder holds no assets/app_icon.ico" >&2; exit 1; }

version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$folder/release.json")
code=$(sed -n 's/.*"versionCode": *\([0-9][0-9]*\).*/\1/p' "$folder/release.json")
[ -n "$version" ] && [ -n "$code" ] || { echo "release.json names no version and version code" >&2; exit 1; }
out=${2:-"$src/build/packages/$name-$version-windows-x64.exe"}
mkdir -p "$(dirname "$out")"
out=$(realpath "$out")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Installed files one by one, so that the uninstaller removes exactly these
# and nothing the program or the operator put beside them.
/usr/bin/python3 - "$folder" "$work/files.nsh" "$work/unfiles.nsh" <<'PY'
import pathlib, sys
root = pathlib.Path(sys.argv[1])
files = sorted(p.relative_to(root) for p in root.rglob("*") if p.is_file())
win = lambda p: str(p).replace("/", "\\")
install, remove, folders = [], [], set()
current = None
for rel in files:
    parent = rel.parent
    if parent != current:
        install.append(f'SetOutPath "$INSTDIR\\{win(parent)}"' if str(parent) != "." else 'SetOutPath "$INSTDIR"')
        current = parent
    install.append(f'File "{root / rel}"')
    remove.append(f'Delete "$INSTDIR\\{win(rel)}"')
    for p in rel.parents:
        if str(p) != ".":
            folders.add(p)
for folder in sorted(folders, key=lambda p: len(p.parts), reverse=True):
    remove.append(f'RMDir "$INSTDIR\\{win(folder)}"')
install.append('SetOutPath "$INSTDIR"')
pathlib.Path(sys.argv[2]).write_text("\n".join(install) + "\n", encoding="utf-8")
pathlib.Path(sys.argv[3]).write_text("\n".join(remove) + "\n", encoding="utf-8")
PY

makensis -V2 -INPUTCHARSET UTF8 \
  "-DSOURCE=$folder" "-DOUT_FILE=$out" "-DAPP_NAME=$name" "-DVERSION=$version" "-DVERSION_CODE=$code" \
  "-DFILES_NSH=$work/files.nsh" "-DUNFILES_NSH=$work/unfiles.nsh" \
  "$src/packaging/windows/orvane.nsi"
echo "installer: $out"

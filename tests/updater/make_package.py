#!/usr/bin/python3
"""Writes an update package (a ZIP archive) from a description.

usage: make_package.py DESCRIPTION.json OUTPUT.zip

The description is {"members": [...]} where each member is one of
  {"name": N, "text": T}        a file member holding the UTF-8 text T
  {"name": N, "file": PATH}     a file member holding the bytes of PATH
  {"name": N, "symlink": T}     a symbolic-link member pointing to T
  {"name": N, "executable": true, ...} adds the execute bits
Names are written exactly as given, so that hostile names can be tested.
"""
import json
import sys
import zipfile


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        description = json.load(f)
    with zipfile.ZipFile(argv[2], "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for member in description["members"]:
            info = zipfile.ZipInfo(member["name"], date_time=(2026, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            if "symlink" in member:
                info.external_attr = (0o120777 << 16)
                data = member["symlink"].encode("utf-8")
            else:
                mode = 0o755 if member.get("executable") else 0o644
                info.external_attr = ((0o100000 | mode) << 16)
                if "file" in member:
                    with open(member["file"], "rb") as f:
                        data = f.read()
                else:
                    data = member.get("text", "").encode("utf-8")
            # ZipInfo normalises os.sep only; a name with "/" in front or
            # "\\" inside is kept as given.
            info.filename = member["name"]
            archive.writestr(info, data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

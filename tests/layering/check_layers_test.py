#!/usr/bin/python3
"""The layer check itself: a small tree with each kind of violation must fail,
the same tree without them must pass."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_layers.py")

CASES = [
    # name, files {path: text}, links file text, expected to pass
    ("clean tree", {"store/a.cpp": '#include "common/text.h"\n', "gui/w.cpp": "#include <QWidget>\n"}, "", True),
    ("lower includes higher", {"store/a.cpp": '#include "accounts/account_service.h"\n'}, "", False),
    ("core includes a widget header", {"tasks/a.cpp": "#include <QWidget>\n"}, "", False),
    ("core includes QtGui", {"publishing/m.h": "#include <QtGui/QColor>\n"}, "", False),
    ("updater includes the main program", {"updater/u.cpp": '#include "common/text.h"\n'}, "", False),
    ("release tool uses the package format", {"release/r.cpp": '#include "updater/update_apply.h"\n'}, "", True),
    ("release tool includes the main program", {"release/r.cpp": '#include "update_core/update_client.h"\n'}, "", False),
    ("main program includes the release tool", {"update_core/u.cpp": '#include "release/release_package.h"\n'}, "", False),
    ("updater includes the release tool", {"updater/u.cpp": '#include "release/bsdiff_encoder.h"\n'}, "", False),
    ("operating-system switch outside platform", {"app/s.cpp": "#ifdef _WIN32\n#endif\n"}, "", False),
    ("operating-system switch in common", {"common/a.cpp": "#if defined(__linux__)\n#endif\n"}, "", False),
    ("operating-system switch inside platform", {"platform/p.cpp": "#ifndef _WIN32\n#endif\n"}, "", True),
    ("system header outside platform", {"proxy/s.cpp": "#include <poll.h>\n"}, "", False),
    ("socket header outside platform", {"net/s.cpp": "#include <sys/socket.h>\n"}, "", False),
    ("Windows header outside platform", {"store/s.cpp": "#include <windows.h>\n"}, "", False),
    ("calendar call outside platform", {"store/t.cpp": "void f() { localtime_r(&t, &tm); }\n"}, "", False),
    ("timegm outside platform", {"store/t.cpp": "long f() { return timegm(&tm); }\n"}, "", False),
    ("raw socket call outside platform", {"proxy/b.cpp": "int f() { return ::poll(&fd, 1, 200); }\n"}, "", False),
    ("descriptor call outside platform", {"publishing/w.cpp": "void f() { ::close(fd_); }\n"}, "", False),
    ("a member named close is no system call", {"proxy/b.cpp": "void Bridge::close() { socket_.close(); }\n"}, "", True),
    ("system calls inside platform", {"platform/p.cpp": "#include <poll.h>\nint f() { return ::poll(0, 0, 0); }\n"},
     "", True),
    ("core links Qt widgets", {}, "orvane_tasks: orvane_common Qt5::Widgets\n", False),
    ("core links Qt core only is not a widget link", {}, "orvane_tasks: orvane_common Qt5::Core\n", True),
    ("executable links Qt core", {}, "executable orvane_app: orvane_launch Qt5::Core\n", False),
    ("executable links the window library's widgets", {}, "executable orvane_app: orvane_gui Qt5::Widgets\n", False),
    ("executable links only the core", {}, "executable orvane_app: orvane_publishing orvane_common fmt::fmt\n", True),
]


def run_case(files, links):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in files.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text, encoding="utf-8")
        args = [sys.executable, str(CHECK), str(root)]
        if links:
            (root / "links.txt").write_text(links, encoding="utf-8")
            args.append(str(root / "links.txt"))
        return subprocess.run(args, capture_output=True, text=True).returncode == 0


failed = [name for name, files, links, ok in CASES if run_case(files, links) != ok]
for name in failed:
    print("wrong verdict:", name)
sys.exit(1 if failed else 0)

#!/usr/bin/python3
"""Keeps the tree's layers honest.

A folder includes only folders below it in LAYERS (or itself); only gui/ and
app/ may include Qt headers at all, and the core libraries may not link Qt's
widget or GUI libraries. Only platform/ switches on the operating system
(#ifdef _WIN32 and the like), includes the system's own headers or calls its
calendar and raw socket and descriptor functions. updater/ is a program of its own and includes nothing
of the main program; release/ (the publisher's tool) includes the updater's
package format and nothing of the main program either.

usage: check_layers.py SOURCE_ROOT [CORE_LINKS_FILE]
CORE_LINKS_FILE has one line per core library: "<target>: <dep> <dep> ...",
the whole link closure, written by CMake at configure time. A line
"executable <target>: ..." is the program's own executable: it starts every
worker, so it may link no Qt library at all (the window comes from a library
it loads in the window role only).
"""
import pathlib
import re
import sys

# Lowest first. The README's architecture section draws the same order.
LAYERS = [
    "common", "platform", "net", "browser", "store",
    "proxy", "tasks", "accounts", "cloud", "ai_copy", "update_core", "sandbox",
    "publishing", "gui", "app",
]
QT_ALLOWED = {"gui", "app"}
FORBIDDEN_LINKS = re.compile(r"^Qt5?::(Widgets|Gui)$|^Qt5?(Widgets|Gui)$|libQt5(Widgets|Gui)\b")
EXECUTABLE_FORBIDDEN_LINKS = re.compile(r"^Qt5?::|^Qt5?[A-Z]|libQt5")
# Operating-system differences live in platform/ only; updater/ is its own
# program and keeps its own.
OS_SWITCH = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b(?:_WIN32|_WIN64|__linux__|__APPLE__)\b", re.M)
OS_SWITCH_ALLOWED = {"platform", "updater"}
# The same holds for what differs without a switch: the system's own headers,
# its calendar calls and raw socket calls. Each of them compiles on one
# system only, so it goes behind an interface of platform/.
OS_HEADER = re.compile(
    r"^\s*#\s*include\s*<((?:unistd|fcntl|poll|dirent|pwd|grp|signal|spawn|dlfcn|windows|winsock2|ws2tcpip|io)\.h"
    r"|(?:sys|arpa|netinet)/[^>]+)>", re.M)
OS_CALL = re.compile(
    r"\b(localtime_r|gmtime_r|timegm|localtime_s|gmtime_s|_mkgmtime)\s*\("
    r"|(?<![\w>:])::(socket|connect|poll|select|send|recv|setsockopt|getsockopt|inet_pton|inet_ntop|ioctlsocket|WSAPoll"
    r"|close|open|read|write|fsync|fdatasync|ftruncate|lseek|pipe2?|fork|kill|getpid)\s*\(")
# Programs apart from the main program, and the folders each may include.
SEPARATE = {"updater": set(), "release": {"updater"}}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def project_include_folder(name):
    head = name.split("/", 1)[0]
    return head if "/" in name and head in LAYERS + list(SEPARATE) else None


def check_sources(root):
    problems = []
    rank = {name: i for i, name in enumerate(LAYERS)}
    for folder in LAYERS + list(SEPARATE):
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            rel = path.relative_to(root)
            if folder not in OS_SWITCH_ALLOWED and OS_SWITCH.search(text):
                problems.append(f"{rel}: switches on the operating system; such differences belong in platform/")
            if folder not in OS_SWITCH_ALLOWED:
                for m in OS_HEADER.finditer(text):
                    problems.append(f"{rel}: includes the system header <{m.group(1)}>; it belongs in platform/")
                for m in OS_CALL.finditer(text):
                    call = m.group(1) or m.group(2)
                    problems.append(f"{rel}: calls {call}(), which differs between systems; use platform/")
            for bracket, name in INCLUDE.findall(text):
                if bracket == "<" and re.match(r"Q[A-Za-z]", name) and folder not in QT_ALLOWED:
                    problems.append(f"{rel}: includes the Qt header <{name}>; only gui/ and app/ may")
                    continue
                target = project_include_folder(name) if bracket == '"' else None
                if target is None or target == folder:
                    continue
                if folder in SEPARATE or target in SEPARATE:
                    if target in SEPARATE.get(folder, set()):
                        continue
                    apart = folder if folder in SEPARATE else target
                    problems.append(f"{rel}: includes {name}; {apart}/ shares no code with the main program")
                elif rank[target] > rank[folder]:
                    problems.append(f"{rel}: includes {name}, from the higher layer {target}/")
    return problems


def check_links(links_file):
    problems = []
    for line in links_file.read_text(encoding="utf-8").splitlines():
        if ":" not in line:
            continue
        target, deps = line.split(":", 1)
        executable = target.startswith("executable ")
        forbidden = EXECUTABLE_FORBIDDEN_LINKS if executable else FORBIDDEN_LINKS
        for dep in deps.split():
            if forbidden.search(dep) if executable else forbidden.match(dep):
                kind = "the executable" if executable else "core library"
                problems.append(f"{kind} {target.split()[-1]} links {dep}")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    problems = check_sources(pathlib.Path(argv[1]))
    if len(argv) > 2:
        problems += check_links(pathlib.Path(argv[2]))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

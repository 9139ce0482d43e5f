#!/usr/bin/env bash
# The whole road of a release, by hand and as root (two builds and the real
# window, so no part of the test suite):
#
#   bash scripts/release-round-trip.sh [WORK]
#
# Builds the program as version N and as version N+1 (build-round-trip/),
# installs both with `cmake --install` (N with a file that N+1 drops, N+1 with
# a file N lacks), makes the package and the feed with orvane-release, serves
# them over HTTPS on 127.0.0.1 with a throw-away authority, and points an
# installation of N at the feed. The real window of N finds the update (its
# automatic check), the operator's "是" is given on the keyboard, the window
# downloads the package and hands over to the real updater, and the window of
# N+1 must come up from the installation, which must then equal N+1 byte for
# byte. A second run serves a package made for another base version: the
# updater refuses it and the installation stays N.
#
# Only the processes started here trust the authority: they run in a mount
# namespace of their own in which the system's CA bundle is the test CA.
# Needs Xvfb, xdotool, ImageMagick's import, openssl and unshare.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/orvane-round-trip}
build="$src/build-round-trip"
name="OrvaneTikTok短视频矩阵系统"
code_n=${CODE_N:-1000005}
code_next=$((code_n + 1))
version_n=${VERSION_N:-V1.0.5}
version_next=${VERSION_NEXT:-V1.0.6}
display_number=${DISPLAY_NUMBER:-79}
export DISPLAY=":$display_number"

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $(date +%T) $*"; }

rm -rf "$work"
mkdir -p "$work/site" "$work/shots"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

build_version() {  # code version notes prefix
  printf '%s\n' "$3" > "$work/notes-$1.txt"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DORVANE_APP_VERSION_CODE="$1" -DORVANE_APP_VERSION="$2" -DORVANE_RELEASE_NOTES_FILE="$work/notes-$1.txt" >/dev/null
  cmake --build "$build" --target orvane_app orvane_release -- -j6 >/dev/null
  cmake --install "$build" --prefix "$4" --strip >/dev/null
}

step "version $code_n ($version_n)"
build_version "$code_n" "$version_n" "上一版本。" "$work/N"
echo "dropped by the next version" > "$work/N/旧说明.txt"
step "version $code_next ($version_next)"
build_version "$code_next" "$version_next" "往返测试：新版本带来的改动说明。" "$work/N1"
mkdir -p "$work/N1/说明"
echo "brought by version $code_next" > "$work/N1/说明/新功能.txt"
release="$build/release/orvane-release"
for f in "$name" orvane_window.so; do
  cmp -s "$work/N/$f" "$work/N1/$f" && fail "$f is the same in both builds"
done

step "make-package"
"$release" make-package --from "$work/N" --to "$work/N1" --version-code "$code_next" --base-version-code "$code_n" \
  --out "$work/site/delta-$code_n-to-$code_next.zip" | tee "$work/make-package.txt"
"$release" verify --package "$work/site/delta-$code_n-to-$code_next.zip" --from "$work/N" --to "$work/N1"

step "the patches in Debian's bspatch"
mkdir -p "$work/bspatch"
(cd "$work/bspatch" && unzip -q -o "$work/site/delta-$code_n-to-$code_next.zip")
/usr/bin/python3 - "$work" <<'PY'
import json, pathlib, subprocess, sys
work = pathlib.Path(sys.argv[1])
manifest = json.loads((work / "bspatch/manifest.json").read_text(encoding="utf-8"))
for entry in manifest["files"]:
    if entry["mode"] != "bsdiff":
        continue
    out = work / "bspatch" / "out"
    subprocess.run(["bspatch", str(work / "N" / entry["path"]), str(out), str(work / "bspatch" / entry["payload"])],
                   check=True)
    same = out.read_bytes() == (work / "N1" / entry["path"]).read_bytes()
    print(f"bspatch {entry['path']}: {'same as the new build' if same else 'DIFFERENT'}")
    if not same:
        sys.exit(1)
PY

step "a throw-away authority and an HTTPS host on 127.0.0.1"
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=round-trip test authority" \
    -keyout ca.key -out ca.pem >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout host.key -out host.csr >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\n' > host.ext
  openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile host.ext \
    -out host.pem >/dev/null 2>&1
)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 - "$work" "$port" >"$work/https.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
work, port = sys.argv[1], int(sys.argv[2])
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=work + "/site")
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(work + "/host.pem", work + "/host.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
pids+=($!)
base="https://127.0.0.1:$port"
for _ in $(seq 50); do curl -s --cacert "$work/ca.pem" "$base/" >/dev/null && break; sleep 0.1; done

Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done

# An installation of N pointed at the host, its window started where only
# it (and what it starts) trusts the test authority.
install_n() {
  rm -rf "$1"
  cp -a "$work/N" "$1"
  mkdir -p "$1/assets"
  printf '{\n  "feed_url": "%s/latest.json",\n  "allowed_hosts": ["127.0.0.1"]\n}\n' "$base" > "$1/assets/update_config.json"
}
start_window() {
  unshare -m sh -c 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && exec "$2"' sh "$work/ca.pem" "$1/$name" \
    >>"$work/window.log" 2>&1 &
  pids+=($!)
}
wait_window() {  # title seconds
  for _ in $(seq $(( $2 * 5 ))); do
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
answer_yes() {
  # The automatic check offers the update with "否" as the default button:
  # one step back to "是", and the space bar presses it.
  box=$(wait_window "发现新版本" 60) || fail "the window did not offer the update"
  sleep 1
  import -window root "$work/shots/$1-offer.png"
  xdotool windowfocus --sync "$box" key shift+Tab key space
}
program_files_equal() {  # installation tree
  /usr/bin/python3 - "$1" "$2" "$work/N" "$work/N1" <<'PY'
import pathlib, sys
installed, expected = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
names = set()
for tree in sys.argv[3:]:
    names |= {p.relative_to(tree).as_posix() for p in pathlib.Path(tree).rglob("*") if p.is_file()}
bad = []
for name in sorted(names):
    want, have = expected / name, installed / name
    if want.is_file() != have.is_file():
        bad.append(("missing " if want.is_file() else "left over ") + name)
    elif want.is_file() and want.read_bytes() != have.read_bytes():
        bad.append("differs " + name)
    elif want.is_file() and (want.stat().st_mode & 0o100) != (have.stat().st_mode & 0o100):
        bad.append("execute bit " + name)
print("\n".join(bad) if bad else f"{len(names)} program files equal {expected.name}")
sys.exit(1 if bad else 0)
PY
}

step "the feed"
"$release" make-feed --packages "$work/site" --base-url "$base" --out "$work/site/latest.json"
cat "$work/site/latest.json"

step "window $version_n finds the update, the updater installs it, window $version_next starts"
install_n "$work/installed"
start_window "$work/installed"
wait_window "$name $version_n" 60 >/dev/null || fail "window $version_n did not start"
answer_yes update
next=$(wait_window "$name $version_next" 120) || { cat "$work/installed/assets/update_error.txt" 2>/dev/null; fail "window $version_next did not come up"; }
sleep 3
import -window root "$work/shots/update-after.png"
new_pid=$(xdotool getwindowpid "$next")
readlink "/proc/$new_pid/exe" | grep -q "^$work/installed/" || fail "window $version_next is not the installation's"
kill "$new_pid"
sleep 1
program_files_equal "$work/installed" "$work/N1"
[ ! -e "$work/installed/assets/update_cache" ] || fail "the updater left its cache"

step "a package for another base version"
cp -a "$work/N" "$work/N-other"
sed -i "s/\"versionCode\": $code_n/\"versionCode\": $((code_n - 1))/" "$work/N-other/release.json"
mkdir -p "$work/site-other"
"$release" make-package --from "$work/N-other" --to "$work/N1" --version-code "$code_next" \
  --base-version-code $((code_n - 1)) --out "$work/site-other/delta-other.zip" >/dev/null
# A feed that wrongly offers it to N.
sha=$(sha256sum "$work/site-other/delta-other.zip" | cut -d' ' -f1)
size=$(stat -c %s "$work/site-other/delta-other.zip")
cp "$work/site-other/delta-other.zip" "$work/site/"
rm "$work/site/delta-$code_n-to-$code_next.zip"
printf '{"format": "orvane-update-feed-v1", "product": "velmora-publisher", "latest": {"versionCode": %s, "version": "%s"}, "deltas": {"%s": {"targetVersionCode": %s, "url": "%s/delta-other.zip", "sha256": "%s", "size": %s}}}\n' \
  "$code_next" "$version_next" "$code_n" "$code_next" "$base" "$sha" "$size" > "$work/site/latest.json"
install_n "$work/refused"
start_window "$work/refused"
wait_window "$name $version_n" 60 >/dev/null || fail "window $version_n did not start"
answer_yes refused
for _ in $(seq 300); do [ -f "$work/refused/assets/update_error.txt" ] && break; sleep 0.2; done
sleep 2
import -window root "$work/shots/refused-updater.png"
[ "$(cat "$work/refused/assets/update_error.txt" 2>/dev/null)" = "差分包基础版本与当前软件不一致。" ] \
  || fail "the updater did not refuse the package: $(cat "$work/refused/assets/update_error.txt" 2>/dev/null)"
echo "updater: $(cat "$work/refused/assets/update_error.txt")"
# The updater shows its failure until it is closed; it is ours to end.
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/exe" 2>/dev/null)" = "$work/refused/assets/updater" ] && kill "${proc#/proc/}"
done
program_files_equal "$work/refused" "$work/N"

step "figures"
cat "$work/make-package.txt"
echo "PASSED: $version_n -> $version_next through the window and the updater; a package for another base refused"
echo "screenshots in $work/shots"

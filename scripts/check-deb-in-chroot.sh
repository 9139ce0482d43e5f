#!/usr/bin/env bash
# Proves the Debian package on a clean Debian 12, by hand and as root (it is
# slow and needs the Debian mirror, so it is no part of the test suite):
#
#   bash scripts/check-deb-in-chroot.sh build/packages/orvane_1.0.5_amd64.deb [CHROOT] [SHOTS]
#
# CHROOT (default /var/tmp/orvane-deb-chroot) is made with debootstrap when it
# holds no system yet, and reused otherwise. In it the package is installed
# with apt-get from the file, an ordinary user starts the launcher from the
# PATH on a private X server, and a screenshot of the window goes to SHOTS
# (default /var/tmp/orvane-deb-shots); the host needs Xvfb, xdotool and
# ImageMagick's import for that. Then the checks: the launcher made the
# user's own installation and started the window from there, the files under
# /opt are the package's and unchanged, and `apt-get remove` leaves the
# user's installation alone. With NEWER_DEB set to the package of a later
# version, that package is installed over the first before the removal, and
# the launcher must bring the user's (older, idle) installation up to it
# while keeping the user's data.
set -euo pipefail

deb=$(realpath "$1")
root=${2:-/var/tmp/orvane-deb-chroot}
shots=${3:-/var/tmp/orvane-deb-shots}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
user=matrixop
display_number=${DISPLAY_NUMBER:-77}

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
  step "debootstrap bookworm into $root"
  mkdir -p "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi

mounted=()
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ -n "${app_pids:-}" ]; then kill $app_pids 2>/dev/null || true; fi
  for ((i=${#mounted[@]}-1; i>=0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  mounted+=("$root$1")
}
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
bind /dev
bind /dev/pts
bind /sys
# The X server runs outside; the program reaches it through its socket.
mkdir -p /tmp/.X11-unix
bind /tmp/.X11-unix
cp /etc/resolv.conf "$root/etc/resolv.conf"

in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "./tmp/$(basename "$deb")" >/dev/null
in_root dpkg -s orvane | grep -E '^(Status|Version):'
[ -x "$root/usr/bin/orvane" ] || fail "no launcher on the PATH"
[ -f "$root/usr/share/applications/orvane.desktop" ] || fail "no menu entry"
grep -q '^Name=OrvaneTikTok短视频矩阵系统$' "$root/usr/share/applications/orvane.desktop" || fail "menu entry without the Chinese name"
[ -f "$root/usr/share/icons/hicolor/256x256/apps/orvane.png" ] || fail "no icon"
packaged_before=$(cd "$root/opt/orvane" && find . -type f -exec sha256sum {} + | sort)

if ! in_root id "$user" >/dev/null 2>&1; then in_root useradd -m -s /bin/sh "$user"; fi
home="$root/home/$user"
# The user's installation as the chroot sees it, and from outside.
copy_inside="/home/$user/.local/share/orvane/OrvaneTikTok短视频矩阵系统"
copy="$root$copy_inside"
rm -rf "$home/.local/share/orvane"

step "the launcher under Xvfb :$display_number"
Xvfb ":$display_number" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done

# Starts `orvane` as the user and waits for the main window of the packaged
# version (its title is the name and the version); SHOT names the screenshot.
start_as_user() {
  chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" USER="$user" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 DISPLAY=":$display_number" orvane >"$shots.log" 2>&1 &
  title="OrvaneTikTok短视频矩阵系统 $(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$root/opt/orvane/release.json")"
  window=
  for _ in $(seq 150); do
    window=$(DISPLAY=":$display_number" xdotool search --name "^$title\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  app_pids=$(pgrep -f "^$copy_inside/OrvaneTikTok短视频矩阵系统" || true)
  [ -n "$window" ] && [ -n "$app_pids" ] || { cat "$shots.log"; fail "no window \"$title\" from the user's installation"; }
  echo "window \"$title\" shown by $copy_inside"
  sleep 3
  mkdir -p "$shots"
  import -display ":$display_number" -window root "$shots/$1.png"
  echo "screenshot: $shots/$1.png"
  [ "$(stat -c %u "$copy/assets/instance.lock")" = "$(in_root id -u "$user")" ] || fail "the user's installation is not the user's"
  kill $app_pids; app_pids=
  sleep 1
}
start_as_user deb-window

step "checks"
cmp -s "$root/opt/orvane/release.json" "$copy/release.json" || fail "the copy's release record differs"
for f in OrvaneTikTok短视频矩阵系统 orvane_window.so carried/updater; do
  cmp -s "$root/opt/orvane/$f" "$copy/$f" || fail "the copy of $f differs"
done
[ "$packaged_before" = "$(cd "$root/opt/orvane" && find . -type f -exec sha256sum {} + | sort)" ] \
  || fail "the packaged files changed"
[ -z "$(find "$root/opt/orvane" -newer "$root/tmp/$(basename "$deb")" -type f)" ] || fail "files under /opt were written"
ls "$copy" "$copy/assets"

if [ -n "${NEWER_DEB:-}" ]; then
  newer=$(realpath "$NEWER_DEB")
  step "apt-get install ./$(basename "$newer") over it"
  echo "kept by the user" > "$copy/assets/user-note.txt"
  cp "$newer" "$root/tmp/"
  in_root apt-get install -y -qq --no-install-recommends "./tmp/$(basename "$newer")" >/dev/null
  in_root dpkg -s orvane | grep -E '^Version:'
  start_as_user deb-window-newer
  cmp -s "$root/opt/orvane/release.json" "$copy/release.json" || fail "the user's installation was not brought up to the newer package"
  for f in OrvaneTikTok短视频矩阵系统 orvane_window.so; do
    cmp -s "$root/opt/orvane/$f" "$copy/$f" || fail "the copy of $f is not the newer package's"
  done
  [ "$(cat "$copy/assets/user-note.txt")" = "kept by the user" ] || fail "the newer package touched the user's data"
  echo "the user's installation now: $(cat "$copy/release.json")"
fi

step "apt-get remove orvane"
in_root apt-get remove -y -qq orvane >/dev/null
[ ! -e "$root/usr/bin/orvane" ] || fail "the launcher is still there"
[ ! -e "$root/opt/orvane/orvane_window.so" ] || fail "the program is still under /opt"
[ -x "$copy/OrvaneTikTok短视频矩阵系统" ] && [ -f "$copy/assets/instance.lock" ] || fail "remove took the user's installation"
echo "PASSED: installed, started from $copy_inside, removed; the user's installation stays"

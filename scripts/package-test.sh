#!/usr/bin/env bash
# Builds the Debian packages of the working tree and checks them without installing them:
# lintian, then both packages unpacked into a temporary root, whose headless server is run
# with the simulated device and asked for a page and a device request over HTTP; the desktop
# entry and the AppStream metainfo are validated. The source is copied to build-deb/src
# first (dpkg-buildpackage writes the packages to the parent folder), so everything stays in
# build-deb/. Ends with "package: ok" and the sizes, or "package: FAILED: what".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/setup.sh
dovela_ensure_packages || exit 1

out=$PWD/build-deb
root=
server=
fail() {
  echo "package: FAILED: $*"
  exit 1
}
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server"
  [ -n "$root" ] && rm -rf "$root"
}
trap cleanup EXIT

start=$(date +%s)
echo "-- building the packages in build-deb/"
rm -rf "$out"
mkdir -p "$out/src"
# The tracked files and the new ones that are not ignored: the working tree as it is,
# without build trees.
git ls-files -z -co --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$out/src" ||
  fail "copying the source"
# debhelper gives the build a HOME of its own: the compiler cache is named explicitly so
# that a second run reuses the first one's objects.
if command -v ccache >/dev/null; then
  CCACHE_DIR=$(ccache -k cache_dir) && export CCACHE_DIR
  export CCACHE_BASEDIR=$out/src CCACHE_NOHASHDIR=1
fi
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1); then
  tail -n 40 "$out/build.log"
  fail "dpkg-buildpackage (log: build-deb/build.log)"
fi
built=$(date +%s)

echo "-- lintian"
changes=("$out"/*.changes)
lintian --fail-on error,warning \
  "${changes[0]}" || fail "lintian"

echo "-- unpacking into a temporary root"
root=$(mktemp -d /tmp/dovela-deb-XXXXXX)
for deb in "$out"/dovela-gsm-bridge_*.deb "$out"/dovela-gsm-configurator_*.deb; do
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x $deb"
done
for f in usr/bin/dovela-gsm-bridge usr/bin/dovela-gsm-configurator \
         usr/share/dovela-gsm-configurator/Web/Background.html \
         usr/share/dovela-gsm-configurator/Web/DovelaGSM/index.html \
         usr/lib/udev/rules.d/70-dovela-gsm.rules \
         usr/share/man/man1/dovela-gsm-bridge.1.gz usr/share/man/man1/dovela-gsm-configurator.1.gz \
         usr/share/icons/hicolor/scalable/apps/cz.dovela.GsmConfigurator.svg; do
  [ -e "$root/$f" ] || fail "missing in the packages: /$f"
done
if ldd "$root/usr/bin/dovela-gsm-bridge" | grep -q 'libQt'; then
  fail "dovela-gsm-bridge links Qt"
fi

echo "-- desktop entry and metainfo"
desktop-file-validate "$root"/usr/share/applications/*.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || fail "appstreamcli validate"

# serve PROGRAM ARGS...: starts the unpacked program as a user with no configuration yet and
# sets url to the address it prints.
home=
url=
serve() {
  home=$(mktemp -d "$root/home-XXXXXX")
  local fifo=$root/stdout
  rm -f "$fifo" && mkfifo "$fifo"
  env -u XDG_CONFIG_HOME HOME="$home" "$@" >"$fifo" 2>"$root/stderr" &
  server=$!
  url=
  read -r -t 30 url <"$fifo"
  case "$url" in http://127.0.0.1:*) ;; *) cat "$root/stderr"; fail "$* printed \"$url\"" ;; esac
}
# check_served: a page and a device request, then SIGTERM, exit status 0, config.xml in the
# user's folder and none beside the program.
check_served() {
  local page status
  page=$(curl -sf --max-time 10 "$url/") && [[ $page == *"<html"* ]] ||
    fail "GET / from the unpacked server"
  status=$(curl -sf --max-time 10 --data '' "$url/status.json") && [[ $status == *'"imei"'* ]] ||
    fail "POST /status.json from the unpacked server: $status"
  kill -TERM "$server"
  local rc=0
  wait "$server" || rc=$?
  server=
  [ "$rc" -eq 0 ] || fail "the server ended with status $rc"
  [ -f "$home/.config/dovela-gsm-configurator/config.xml" ] || fail "no config.xml in the user's folder"
  [ ! -e "$root/usr/bin/config.xml" ] || fail "config.xml written beside the installed program"
}

echo "-- the unpacked dovela-gsm-bridge --headless --demo"
serve "$root/usr/bin/dovela-gsm-bridge" --headless --demo
check_served
echo "-- the unpacked dovela-gsm-configurator --headless --demo (runs the server beside it)"
serve "$root/usr/bin/dovela-gsm-configurator" --headless --demo
check_served

end=$(date +%s)
for deb in "$out"/*.deb; do
  printf '%-60s %8d bytes, installed %6s KiB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done
echo "package: ok (build $((built - start)) s, checks $((end - built)) s)"

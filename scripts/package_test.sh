#!/usr/bin/env bash
# Builds the Debian packages from a built tree and checks them as an installed
# system would see them:
#   scripts/package_test.sh [BUILD_DIR]      (default build/; run under scripts/xvfb.sh)
# - cpack makes velocitor and velocitor-server into a temporary directory;
# - lintian finds no error or warning (overrides are in packaging/);
# - both are unpacked with dpkg-deb -x into one temporary root, and the file
#   list holds every file the layout promises and nothing outside it;
# - the desktop entry, AppStream metadata and service unit pass
#   desktop-file-validate, appstreamcli validate and systemd-analyze verify;
# - from that root: vrel_server --help, a server start that publishes the
#   installed game files and a clean stop on SIGTERM; the client's first start
#   writes the per-user configuration; the client then downloads the game files
#   from the unpacked server and draws its frames; the velocitor launcher
#   starts a local server for the client and stops it afterwards.
# Exits 0 when all hold, 1 on the first failure, 77 (skipped) without the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"

say() { printf '[package] %s\n' "$*"; }
fail() {
  printf '[package] FAILED: %s\n' "$*" >&2
  exit 1
}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli \
  systemd-analyze python3; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done
if [ -z "${DISPLAY:-}" ]; then
  say "skipped: no DISPLAY (run under scripts/xvfb.sh)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-package.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- Packages -----------------------------------------------------------------
say "building the packages"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { tail -n 30 "$work/cpack.log" >&2; fail "cpack"; }
client_deb=$(ls "$work"/out/velocitor_*.deb)
server_deb=$(ls "$work"/out/velocitor-server_*.deb)
if [ ! -f "$client_deb" ] || [ ! -f "$server_deb" ]; then fail "cpack made no packages"; fi

for deb in "$client_deb" "$server_deb"; do
  field() { dpkg-deb -f "$deb" "$1"; }
  [ -n "$(field Section)" ] || fail "$deb has no Section"
  [ "$(field Priority)" = optional ] || fail "$deb has Priority $(field Priority)"
  field Depends | grep -q "libc6" || fail "$deb: no dependencies from dpkg-shlibdeps"
done
dpkg-deb -f "$client_deb" Depends | grep -q "fonts-dejavu-core" || fail "velocitor does not depend on the font"
dpkg-deb -f "$client_deb" Depends | grep -q "espeak-ng-data" || fail "velocitor does not depend on espeak-ng-data"
dpkg-deb -f "$server_deb" Depends | grep -q "adduser" || fail "velocitor-server does not depend on adduser"
dpkg-deb -I "$server_deb" postinst | grep -q "adduser --system" || fail "no service user in postinst"
dpkg-deb -I "$server_deb" conffiles | grep -qx "/etc/velocitor/server.conf" ||
  fail "server.conf is not a conffile"

say "lintian"
lintian --tag-display-limit 0 "$client_deb" "$server_deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian reported errors or warnings"; fi

# --- Unpacked root and its file list -------------------------------------------
root="$work/root"
mkdir -p "$root"
dpkg-deb -x "$client_deb" "$root"
dpkg-deb -x "$server_deb" "$root"
(cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
expected=(
  usr/bin/velocitor usr/bin/vrel_client usr/bin/vrel_server usr/bin/vrel_assets
  usr/bin/vrel_manifest usr/bin/vrel_shape2glb
  usr/share/velocitor/client.cfg usr/share/velocitor/assets/assets.manifest
  usr/share/velocitor/assets/props.layout
  usr/share/applications/invalid.velocitor.Velocitor.desktop
  usr/share/metainfo/invalid.velocitor.Velocitor.metainfo.xml
  usr/share/man/man6/velocitor.6.gz usr/share/man/man6/vrel_client.6.gz
  usr/share/man/man6/vrel_assets.6.gz usr/share/man/man6/vrel_manifest.6.gz
  usr/share/man/man6/vrel_shape2glb.6.gz usr/share/man/man8/vrel_server.8.gz
  usr/share/doc/velocitor/copyright usr/share/doc/velocitor-server/copyright
  usr/share/doc/velocitor/changelog.gz usr/share/doc/velocitor-server/changelog.gz
  usr/lib/systemd/system/velocitor-server.service etc/velocitor/server.conf
  usr/share/lintian/overrides/velocitor
)
for size in 16 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/velocitor.png")
done
for f in "${expected[@]}"; do
  grep -qx "$f" "$work/files" || fail "the packages lack $f"
done
sdl=$(grep -E '^usr/lib/[^/]+/velocitor/libSDL3\.so\.0$' "$work/files") || fail "no private SDL3"
# Nothing outside the layout: the listed files, the game files, the private SDL3.
unexpected=$(grep -vxF -f <(printf '%s\n' "${expected[@]}" "$sdl") "$work/files" |
  grep -v '^usr/share/velocitor/assets/' || true)
[ -z "$unexpected" ] || fail "unexpected files in the packages: $unexpected"
[ "$(grep -c '^usr/share/velocitor/assets/models/' "$work/files")" -gt 0 ] ||
  fail "no default game files"
say "file list: $(wc -l <"$work/files") files"

# --- Desktop entry, metadata, unit ----------------------------------------------
desktop-file-validate "$root/usr/share/applications/invalid.velocitor.Velocitor.desktop" ||
  fail "desktop-file-validate"
grep -qx "Icon=velocitor" "$root/usr/share/applications/invalid.velocitor.Velocitor.desktop" ||
  fail "the desktop entry names another icon"
appstreamcli validate --no-net "$root/usr/share/metainfo/invalid.velocitor.Velocitor.metainfo.xml" ||
  fail "appstreamcli validate"
# The unit names /usr/bin/vrel_server; verify it against the unpacked program.
unit="$root/usr/lib/systemd/system/velocitor-server.service"
for key in "User=velocitor" "ProtectSystem=strict" "ProtectHome=yes" "NoNewPrivileges=yes" \
  "StateDirectory=velocitor" "ReadWritePaths=/var/lib/velocitor" "Restart=on-failure" \
  "ExecReload=/bin/kill -HUP \$MAINPID"; do
  grep -qxF "$key" "$unit" || fail "the unit lacks $key"
done
grep -q "^ExecStart=/usr/bin/vrel_server --config /etc/velocitor/server.conf " "$unit" ||
  fail "the unit does not start /usr/bin/vrel_server with /etc/velocitor/server.conf"
mkdir -p "$work/unit"
sed "s|/usr/bin/vrel_server|$root/usr/bin/vrel_server|" "$unit" >"$work/unit/velocitor-server.service"
systemd-analyze verify --man=no "$work/unit/velocitor-server.service" || fail "systemd-analyze verify"

# --- Programs from the unpacked root ------------------------------------------------
bin="$root/usr/bin"
"$bin/vrel_server" --help >"$work/help.txt" 2>&1 || fail "vrel_server --help"
grep -q "usage: vrel_server" "$work/help.txt" || fail "vrel_server --help printed no usage"
ldd "$bin/vrel_client" | grep "libSDL3" | grep -qF "$root/usr/" ||
  fail "the unpacked client does not load its own SDL3: $(ldd "$bin/vrel_client" | grep SDL3)"

free_port() {
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=='udp' else socket.SOCK_STREAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
wait_for() {  # wait_for FILE TEXT PID: until FILE holds TEXT, PID exits, or 3 minutes
  for _ in $(seq 1800); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
stop() {  # stop PID NAME: SIGTERM, then up to a minute for a clean exit with status 0
  kill -TERM "$1"
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "$2 did not stop within a minute of SIGTERM"
  local status=0
  wait "$1" || status=$?
  [ "$status" = 0 ] || fail "$2 exited with status $status after SIGTERM"
}

# A user's home outside the source tree, so the client runs as installed.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME"
cd "$HOME"

lobby=$(free_port tcp) game=$(free_port udp) asset=$(free_port tcp)
"$bin/vrel_server" --lobby-port "$lobby" --game-port "$game" --asset-port "$asset" \
  --data "$work/server-data" >"$work/server.log" 2>&1 &
server=$!
pids+=("$server")
wait_for "$work/server.log" "[server] running" "$server" ||
  { cat "$work/server.log" >&2; fail "the unpacked server did not start"; }
grep -qF "from $root/usr/share/velocitor/assets" "$work/server.log" ||
  { cat "$work/server.log" >&2; fail "the unpacked server does not publish its installed game files"; }
say "server started from the unpacked root"

# First start: the per-user configuration appears with every key of the
# installed default. Its asset port is not this test's, so it cannot sync yet.
"$bin/vrel_client" --frames 3 --server "127.0.0.1:$lobby" >"$work/client1.log" 2>&1 || true
cfg="$XDG_CONFIG_HOME/velocitor/client.cfg"
[ -f "$cfg" ] || { cat "$work/client1.log" >&2; fail "the first start wrote no $cfg"; }
cmp -s "$cfg" "$root/usr/share/velocitor/client.cfg" || fail "$cfg differs from the installed default"
grep -qF "wrote the default configuration to $cfg" "$work/client1.log" || fail "no log line for the new configuration"
say "first start wrote $cfg"

# This test's asset server, and a small window (software rendering is slow).
sed -i -e "s/^asset_port = .*/asset_port = $asset/" -e "s/^width = .*/width = 320/" \
  -e "s/^height = .*/height = 180/" "$cfg"
"$bin/vrel_client" --frames 5 --server "127.0.0.1:$lobby" >"$work/client2.log" 2>&1 ||
  { cat "$work/client2.log" >&2; fail "the unpacked client did not run its frames"; }
grep -q "game files updated" "$work/client2.log" ||
  { cat "$work/client2.log" >&2; fail "the unpacked client did not download the game files"; }
[ -d "$XDG_DATA_HOME/brackenlode/Velocitor/assets/models" ] || fail "no game files in the per-user directory"
say "client ran from the unpacked root: $(grep -c . "$work/client2.log") log lines"

stop "$server" "the unpacked server"
grep -q "SIGTERM received, stopping" "$work/server.log" || fail "the server did not log its stop"
say "server stopped cleanly"

# The launcher with nothing on the configured (local) lobby: it starts the
# unpacked server, runs the client, stops the server.
lobby=$(free_port tcp) game=$(free_port udp) asset=$(free_port tcp)
sed -i "s/^asset_port = .*/asset_port = $asset/" "$cfg"
VREL_SERVER_ARGS="--game-port $game --asset-port $asset --data $work/launcher-data" \
  "$bin/velocitor" --frames 5 --server "127.0.0.1:$lobby" >"$work/launcher.log" 2>&1 ||
  { cat "$work/launcher.log" "$XDG_STATE_HOME/velocitor/server.log" >&2; fail "the launcher"; }
launched=$(sed -n 's/.*local server started (pid \([0-9]*\).*/\1/p' "$work/launcher.log")
[ -n "$launched" ] || { cat "$work/launcher.log" >&2; fail "the launcher started no server"; }
if kill -0 "$launched" 2>/dev/null && grep -q vrel_server "/proc/$launched/cmdline" 2>/dev/null; then
  fail "the launcher left its server running"
fi
grep -q "SIGTERM received, stopping" "$XDG_STATE_HOME/velocitor/server.log" ||
  fail "the launcher's server was not stopped with SIGTERM"
say "launcher started and stopped a local server"

say "all checks passed"

#!/usr/bin/env bash
# Installs everything Velocitor needs on a Debian 12 machine. Idempotent: a few
# seconds when everything is present.
#
#   - Debian 12 packages (compiler, CMake, Cap'n Proto, SQLite, libsodium, ...)
#   - SDL3, built from Debian's newer source package into a cache outside the
#     clone (Debian 12 has no SDL3)
#   - Dear ImGui sources with the SDL3 and SDL GPU backends, and cgltf, unpacked
#     from Debian source packages into the same cache
#
# Source packages are fetched with a private apt configuration kept in the cache:
# nothing under /etc/apt changes and apt never installs binaries from newer
# suites. The archive address is read from this machine's own bookworm entry.
#
# Environment: VREL_CACHE (default ~/.cache/velocitor) is the cache directory.
set -euo pipefail

CACHE="${VREL_CACHE:-$HOME/.cache/velocitor}"
SDL3_VERSION="3.2.10+ds-1"
SDL3_SUITE="trixie"
IMGUI_VERSION="1.92.2b+ds-1"
IMGUI_SUITE="sid"
MESHOPT_VERSION="0.22+dfsg-1"
MESHOPT_SUITE="trixie"

PACKAGES=(
  g++ cmake ninja-build pkgconf dpkg-dev xz-utils
  libx11-dev libxext-dev libxcursor-dev libxi-dev libxrandr-dev libxss-dev
  libxfixes-dev libxtst-dev libxkbcommon-dev libvulkan-dev libgl-dev libegl-dev
  libasound2-dev libpulse-dev libudev-dev libdbus-1-dev
  glslang-tools spirv-tools
  mesa-vulkan-drivers vulkan-tools xvfb xauth x11-utils
  libstb-dev capnproto libcapnp-dev libgtest-dev libbenchmark-dev
  libsqlite3-dev libsodium-dev libssl-dev clang lld libcpp-httplib-dev curl
  libvorbis-dev libogg-dev espeak-ng libespeak-ng-dev libassimp-dev assimp-utils
  libpq-dev postgresql postgresql-client fonts-dejavu-core xdotool ccache
  assimp-testmodels sound-theme-freedesktop libzstd-dev
  lintian desktop-file-utils appstream systemd
)

log() { printf '[setup] %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then return; fi
  log "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The archive URI of this machine's bookworm entry (deb822 or one-line format).
archive_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '
      /^URIs:/   { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = u }
      /^$/       { u = "" }
      END        { print found }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup: no bookworm entry found in the apt configuration" >&2
    exit 1
  fi
  printf '%s\n' "$uri"
}

# A private apt state for source packages of one suite.
APT_OPTS=()
prepare_apt() {
  local suite="$1" dir="$CACHE/apt-$1"
  mkdir -p "$dir/lists/partial" "$dir/sources.list.d"
  local uri; uri=$(archive_uri)
  # Release files are verified against the machine's own Debian archive keyring.
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$uri" "$suite" > "$dir/sources.list"
  APT_OPTS=(-o "Dir::Etc::sourcelist=$dir/sources.list"
            -o "Dir::Etc::sourceparts=$dir/sources.list.d"
            -o "Dir::State::Lists=$dir/lists"
            -o "Acquire::Check-Valid-Until=false"
            -o "APT::Sandbox::User=root")
  if [ ! -f "$dir/.updated" ]; then
    apt-get "${APT_OPTS[@]}" update -qq >/dev/null
    touch "$dir/.updated"
  fi
}

# Fetches and unpacks source package $1 version $2 of suite $3 into $CACHE/src,
# falling back to the suite's current version when the exact one is gone.
# Prints the unpacked directory.
fetch_source() {
  local pkg="$1" version="$2" suite="$3"
  local work="$CACHE/src/$pkg-$suite"
  if [ -f "$work/.done" ]; then cat "$work/.done"; return; fi
  prepare_apt "$suite"
  rm -rf "$work"; mkdir -p "$work"
  if ! (cd "$work" && apt-get "${APT_OPTS[@]}" source --download-only -qq "$pkg=$version" >/dev/null 2>&1); then
    log "source $pkg $version is no longer in $suite; using the suite's current version" >&2
    (cd "$work" && apt-get "${APT_OPTS[@]}" source --download-only -qq "$pkg" >/dev/null)
  fi
  local dsc; dsc=$(ls "$work"/*.dsc | head -1)
  (cd "$work" && dpkg-source -x "$(basename "$dsc")" unpacked >/dev/null)
  echo "$work/unpacked" > "$work/.done"
  echo "$work/unpacked"
}

build_sdl3() {
  local prefix="$CACHE/sdl3"
  if [ -f "$prefix/.done" ]; then return; fi
  log "building SDL3 from source (about a minute)"
  local src; src=$(fetch_source libsdl3 "$SDL3_VERSION" "$SDL3_SUITE")
  rm -rf "$CACHE/sdl3-build"
  cmake -S "$src" -B "$CACHE/sdl3-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF \
    -DSDL_TEST_LIBRARY=OFF -DSDL_EXAMPLES=OFF -DSDL_X11=ON -DSDL_WAYLAND=OFF \
    -DSDL_VULKAN=ON -DSDL_GPU=ON -DSDL_RENDER_VULKAN=ON >/dev/null
  cmake --build "$CACHE/sdl3-build" >/dev/null
  cmake --install "$CACHE/sdl3-build" >/dev/null
  rm -rf "$CACHE/sdl3-build"
  touch "$prefix/.done"
}

fetch_imgui() {
  if [ -f "$CACHE/imgui/.done" ]; then return; fi
  log "fetching Dear ImGui sources"
  local src; src=$(fetch_source imgui "$IMGUI_VERSION" "$IMGUI_SUITE")
  rm -rf "$CACHE/imgui"; mkdir -p "$CACHE/imgui/backends"
  cp "$src"/imgui*.cpp "$src"/imgui*.h "$src"/imconfig.h "$src"/imstb_*.h "$CACHE/imgui/"
  cp "$src"/backends/imgui_impl_sdl3.* "$src"/backends/imgui_impl_sdlgpu3* "$CACHE/imgui/backends/"
  touch "$CACHE/imgui/.done"
}

fetch_cgltf() {
  if [ -f "$CACHE/cgltf/.done" ]; then return; fi
  log "fetching cgltf"
  local src; src=$(fetch_source meshoptimizer "$MESHOPT_VERSION" "$MESHOPT_SUITE")
  mkdir -p "$CACHE/cgltf"
  cp "$src"/extern/cgltf.h "$CACHE/cgltf/"
  touch "$CACHE/cgltf/.done"
}

install_packages
mkdir -p "$CACHE"
build_sdl3
fetch_imgui
fetch_cgltf
log "ready (cache: $CACHE)"

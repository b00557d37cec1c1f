# Shared by the scripts: install what is missing, build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything the build, the tests and the demo need on Debian 12.
PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev libxcb-xkb-dev
  fonts-wqy-microhei
  xvfb xauth openbox trayer dbus-daemon xdotool x11-utils x11-xserver-utils imagemagick
  python3 procps ser2net
  qemu-system-x86
  clang libclang-rt-14-dev
)

# What scripts/package needs beyond the build: the icon drawing, the
# validators, and debootstrap for the clean-root install test.
PACKAGING_PACKAGES=(
  dpkg-dev file librsvg2-bin lintian desktop-file-utils appstream debootstrap
)

install_missing() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]: everything, tests and benchmarks included
build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j"$(nproc)"
}

# build_programs TARGET...: only the named programs, in build/
build_programs() {
  cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build" -j"$(nproc)" --target "$@"
}

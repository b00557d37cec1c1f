# Shared by the scripts: install what is missing, build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything the build, the tests and the demo need on Debian 12.
PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev libxcb-xkb-dev
  fonts-wqy-microhei
  xvfb xauth openbox trayer dbus-daemon xdotool x11-utils x11-xserver-utils imagemagick
  python3 python3-serial procps ser2net openssl
  qemu-system-x86
  clang libclang-rt-14-dev
  libmosquitto-dev mosquitto mosquitto-clients
)

# What scripts/package needs beyond the build: the icon drawing, the
# validators, and debootstrap for the clean-root install test.
PACKAGING_PACKAGES=(
  dpkg-dev file librsvg2-bin lintian desktop-file-utils appstream debootstrap
)

# The arm64 cross-build (scripts/arm64, scripts/package): the arm64 Qt from
# Debian's multiarch, the cross compiler, and qemu-user with its binfmt
# entry to run what it makes, also in an arm64 root (tests/package).
ARM64_PACKAGES=(
  qt6-base-dev:arm64 qt6-serialport-dev:arm64 libgl-dev:arm64 libxcb-xkb-dev:arm64 libmosquitto-dev:arm64
  g++-aarch64-linux-gnu qemu-user-static binfmt-support python3-seccomp
)
ARM64_TOOLCHAIN=$ROOT/cmake/aarch64-linux-gnu.cmake

# The Wayland group (scripts/wayland): a headless compositor, its X server
# for X11 clients, key typing and screenshots, and a user to run them as.
WAYLAND_PACKAGES=(sway xwayland wtype grim qt6-wayland dbus-daemon dbus-bin util-linux)

# The Windows build (scripts/windows): the MinGW cross compiler and what
# building Qt from Debian's source needs; then Wine for the Windows tests.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools ninja-build dpkg-dev xz-utils zip libmosquitto-dev)
WINE_PACKAGES=(wine wine64 socat ser2net mosquitto mosquitto-clients)

sudo_cmd() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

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

# install_arm64: apt learns the arm64 architecture, then what the arm64
# build needs comes in beside the host's packages.
install_arm64() {
  dpkg --print-foreign-architectures | grep -qx arm64 || sudo_cmd dpkg --add-architecture arm64
  install_missing "${ARM64_PACKAGES[@]}"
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

#!/bin/sh
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, and the arm64
# libraries are unpacked only once into .deps/ (ignored by git).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS="$ROOT/.deps"
STAMP="$DEPS/.complete-v1"

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

HOST_PACKAGES="clang lld llvm cmake ninja-build pkg-config python3 python3-pefile
  qemu-system-arm qemu-efi-aarch64 device-tree-compiler cpio gzip bzip2 xz-utils
  zstd lz4 lzop sbsigntool openssl libssl-dev uuid-runtime
  libgtest-dev libgmock-dev libbenchmark-dev liburcu-dev liblzo2-dev libbz2-dev
  zlib1g-dev libzstd-dev liblz4-dev liblzma-dev libxxhash-dev libfdt-dev
  libclang-rt-14-dev ipxe-qemu"

# Static arm64 libraries linked into the image, plus the user-space tool chain
# of the test programs and the busybox of the initial RAM file system.
ARM64_PACKAGES="zlib1g-dev libzstd-dev liblz4-dev liblzma-dev libxxhash-dev libfdt-dev
  musl musl-dev libgcc-12-dev busybox-static"

missing=
for p in $HOST_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
need_arm64=0
dpkg --print-foreign-architectures | grep -qx arm64 || need_arm64=1

if [ -n "$missing" ] || [ "$need_arm64" = 1 ] || [ ! -f "$STAMP" ]; then
    if [ "$need_arm64" = 1 ]; then $SUDO dpkg --add-architecture arm64; fi
    $SUDO apt-get update -qq
fi
if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

if [ ! -f "$STAMP" ]; then
    rm -rf "$DEPS"
    mkdir -p "$DEPS/debs" "$DEPS/arm64"
    cd "$DEPS/debs"
    for p in $ARM64_PACKAGES; do
        apt-get download -qq "$p:arm64"
    done
    for d in ./*.deb; do dpkg -x "$d" "$DEPS/arm64"; done
    touch "$STAMP"
fi
# Debian's own dynamically linked arm64 programs (coreutils, procps, util-linux,
# bash) and the libraries they load, unpacked apart from the build's libraries:
# the boot tests run them from an initial RAM file system as a user would.
DEBIAN_PACKAGES="libc6 coreutils procps libproc2-0 libcap2 libsystemd0 liblzma5 libzstd1
  liblz4-1 libgcrypt20 libgpg-error0 libselinux1 libpcre2-8-0 libacl1 libattr1 libgmp10
  libtinfo6 libncursesw6 bash-static util-linux mount libmount1 libblkid1 libsmartcols1
  libudev1 libuuid1"
DEBIAN_ROOT="$DEPS/debian"
if [ ! -f "$DEBIAN_ROOT/.complete-v1" ]; then
    rm -rf "$DEBIAN_ROOT" "$DEPS/debian-debs"
    mkdir -p "$DEBIAN_ROOT" "$DEPS/debian-debs"
    cd "$DEPS/debian-debs"
    for p in $DEBIAN_PACKAGES; do
        apt-get download -qq "$p:arm64"
    done
    for d in ./*.deb; do dpkg -x "$d" "$DEBIAN_ROOT"; done
    touch "$DEBIAN_ROOT/.complete-v1"
fi
echo "setup: all dependencies present"

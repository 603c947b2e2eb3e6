#!/bin/sh
# Builds the default initial RAM file system: the static arm64 busybox with
# its applet links, /init starting a shell, and the usual directories.
# Usage: tools/mkinitramfs.sh OUTPUT.cpio
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$1
BUSYBOX="$ROOT/.deps/arm64/bin/busybox"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin" "$tree/sbin" "$tree/dev" "$tree/proc" "$tree/sys" "$tree/tmp" "$tree/etc" "$tree/root"
cp "$BUSYBOX" "$tree/bin/busybox"
for applet in sh ls cat echo mount umount mkdir dmesg ps uname sleep poweroff reboot setsid cttyhack stty; do
    ln -s busybox "$tree/bin/$applet"
done
cat > "$tree/init" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# pseudo terminals: /dev/ptmx finds the devpts instance mounted beside it
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
echo "vmovrel: busybox shell on the initial RAM file system"
# a shell with the console as its controlling terminal: job control works.
# It runs as a child of init, not as init itself: a process group whose only
# parent outside it is init counts as orphaned, and stop signals from the
# terminal (Ctrl-Z) are dropped there.
setsid cttyhack /bin/sh
# leaving the shell ends the session: init must not exit
exec poweroff -f
INIT
chmod 755 "$tree/init"
(cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$OUT"

#!/bin/sh
# user_archive.sh ROOT OUTPUT: packs the tree ROOT into a newc archive,
# names sorted and every file owned by root, for the initial RAM disk.
set -e
cd "$1"
find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 > "$2"

"""Builds an initial RAM disk for the mount test cases with the host's cpio
(newc format), as concatenated archives: the first one uncompressed, then
one per compressor the kernel's unpacker knows. Each archive holds its own
small tree (directories, files, a hard link, symbolic links, device nodes,
a FIFO, odd modes, owners and times); the first also carries
"/ktest_manifest", one line of tab-separated fields per entry of every archive, which the
mount_initramfs_manifest case checks against what the kernel unpacked.

Usage as a program: mkinitrd.py OUTPUT [compressor ...]"""

import os
import shutil
import subprocess
import sys
import tempfile

# how each compressor is run; the options are the ones the kernel's
# decoders accept (xz with CRC32 checks, lz4 in its legacy frame format)
COMPRESSORS = {
    "gzip": ["gzip", "-9", "-n", "-c"],
    "bzip2": ["bzip2", "-9", "-c"],
    "lzma": ["lzma", "-c"],
    "xz": ["xz", "--check=crc32", "-c"],
    "lzo": ["lzop", "-c"],
    "zstd": ["zstd", "-q", "-c"],
    # last: a legacy-format stream has no end mark, so it runs to the end
    # of the disk
    "lz4": ["lz4", "-q", "-l", "-c"],
}
ALL = ["none"] + list(COMPRESSORS)


def _entry(manifest, kind, rel, st, extra=None):
    line = "%s\t/%s\t%o\t%d\t%d\t%d" % (kind, rel, st.st_mode, st.st_uid, st.st_gid,
                                       int(st.st_mtime))
    if extra is not None:
        line += "\t" + str(extra)
    manifest.append(line)


def _populate(root, tag, seed):
    """Makes the tree of one archive under root/<tag>; answers the list of
    (kind, relative path, extra) in creation order."""
    made = []
    top = os.path.join(root, tag)
    os.mkdir(top)
    os.chmod(top, 0o755)
    made.append(("d", tag, None))

    sub = os.path.join(top, "sub dir")  # a space in a name
    os.mkdir(sub)
    os.chmod(sub, 0o1777)  # sticky, world-writable
    made.append(("d", tag + "/sub dir", None))

    data = bytes((i * 7 + seed) & 0xff for i in range(5000 + seed * 131))
    f = os.path.join(top, "data.bin")
    with open(f, "wb") as fh:
        fh.write(data)
    os.chown(f, 1000 + seed, 100 + seed)
    os.chmod(f, 0o4750)  # set-user-id (after the owner change, which clears it)
    made.append(("f", tag + "/data.bin", len(data)))

    empty = os.path.join(sub, "empty")
    open(empty, "wb").close()
    os.chmod(empty, 0o600)
    os.chown(empty, 0, 65534)
    made.append(("f", tag + "/sub dir/empty", 0))

    # a second name of data.bin
    link = os.path.join(top, "hard")
    os.link(f, link)
    made.append(("h", tag + "/hard", "/" + tag + "/data.bin"))

    sym = os.path.join(top, "sym")
    os.symlink("data.bin", sym)
    made.append(("l", tag + "/sym", "data.bin"))
    dangling = os.path.join(sub, "dangling")
    os.symlink("/nowhere/at/all", dangling)
    made.append(("l", tag + "/sub dir/dangling", "/nowhere/at/all"))

    chr_node = os.path.join(top, "chr")
    os.mknod(chr_node, 0o620 | 0o020000, os.makedev(4 + seed, 64 + seed))
    os.chown(chr_node, 0, 5)
    made.append(("c", tag + "/chr", "%d:%d" % (4 + seed, 64 + seed)))
    blk_node = os.path.join(top, "blk")
    os.mknod(blk_node, 0o660 | 0o060000, os.makedev(8, 300 + seed))  # minor above 255
    made.append(("b", tag + "/blk", "%d:%d" % (8, 300 + seed)))
    fifo = os.path.join(sub, "fifo")
    os.mkfifo(fifo, 0o640)
    made.append(("p", tag + "/sub dir/fifo", None))

    # distinct times, set last (children change their directory's times)
    t = 1000000000 + seed * 86400
    for i, (kind, rel, _) in enumerate(reversed(made)):
        os.utime(os.path.join(root, rel), (t + i, t + i), follow_symlinks=False)
    return made


def _cpio(root, names):
    listing = "".join(n + "\n" for n in names)
    out = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=listing.encode(),
                         stdout=subprocess.PIPE, check=True)
    return out.stdout


def _walk(root, tag):
    names = []
    for d, dirs, files in os.walk(os.path.join(root, tag)):
        rel = os.path.relpath(d, root)
        names.append(rel)
        dirs.sort()
        for f in sorted(files):
            names.append(os.path.join(rel, f))
    return names


def build(compressors=None):
    """The archive bytes: the uncompressed part with the manifest first, then
    one part per compressor."""
    compressors = compressors or ALL
    root = tempfile.mkdtemp(prefix="vmovrel-initrd-")
    try:
        manifest = []
        parts = []
        for seed, name in enumerate(compressors):
            made = _populate(root, "c_" + name, seed)
            for kind, rel, extra in made:
                _entry(manifest, kind, rel, os.lstat(os.path.join(root, rel)), extra)
            parts.append((name, "c_" + name))
        mpath = os.path.join(root, "ktest_manifest")
        with open(mpath, "w") as fh:
            fh.write("\n".join(manifest) + "\n")
        os.chmod(mpath, 0o444)

        out = b""
        for i, (name, tag) in enumerate(parts):
            names = _walk(root, tag)
            if i == 0:
                names = ["ktest_manifest"] + names
            data = _cpio(root, names)
            if name != "none":
                data = subprocess.run(COMPRESSORS[name], input=data, stdout=subprocess.PIPE,
                                      check=True).stdout
            # members start on 4-byte boundaries; NUL padding between them
            # is skipped (after the last one it would be read as more
            # compressed data)
            out += b"\0" * (-len(out) % 4)
            out += data
        return out
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    open(sys.argv[1], "wb").write(build(sys.argv[2:] or None))


def tree(entries):
    """An uncompressed archive of a small tree for boot scenarios. entries:
    (path, mode, content) in order, content being bytes (a file), None (a
    directory), ("symlink", target), ("copy", host path) or ("chardev",
    major, minor) (needs root)."""
    root = tempfile.mkdtemp(prefix="vmovrel-tree-")
    try:
        names = []
        for path, mode, content in entries:
            rel = path.lstrip("/")
            full = os.path.join(root, rel)
            if content is None:
                os.makedirs(full, exist_ok=True)
            elif isinstance(content, tuple) and content[0] == "symlink":
                os.symlink(content[1], full)
                names.append(rel)
                continue
            elif isinstance(content, tuple) and content[0] == "copy":
                shutil.copyfile(content[1], full)
            elif isinstance(content, tuple) and content[0] == "chardev":
                os.mknod(full, mode | 0o020000, os.makedev(content[1], content[2]))
            else:
                with open(full, "wb") as fh:
                    fh.write(content)
            os.chmod(full, mode)
            names.append(rel)
        return _cpio(root, names)
    finally:
        shutil.rmtree(root)

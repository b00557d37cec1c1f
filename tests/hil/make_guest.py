#!/usr/bin/env python3
"""Builds the guest of the hardware-in-the-loop bed from Debian's packages:
Debian 12's own kernel, uncompressed (TCG spends seconds decompressing it),
and a small initramfs with busybox and the kernel's modules for virtio, 9p,
xhci and the usb-serial drivers. Nothing is installed on the host; the
packages are fetched with `apt-get download` into the cache folder, and a
guest already built there is reused.

    make_guest.py CACHE_DIR     prints the paths of the kernel and initramfs
"""
import gzip
import hashlib
import io
import lzma
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# What the guest loads, in this order once their dependencies are resolved.
MODULES = ["virtio_pci", "9pnet_virtio", "9p", "xhci_pci", "usbserial", "ftdi_sio"]

# Compressed kernel payloads that Debian has used, by their magic bytes.
PAYLOADS = [
    (b"\xfd7zXZ\x00", lambda data: lzma.LZMADecompressor().decompress(data)),
    (b"\x1f\x8b\x08", lambda data: gzip.GzipFile(fileobj=io.BytesIO(data)).read()),
]


def run(*argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, check=True, capture_output=True, text=True).stdout


def kernel_package():
    """The versioned package that linux-image-amd64 points at today."""
    match = None
    for attempt in range(2):
        if attempt:
            run("apt-get", "update", "-q")  # package lists missing or stale
        try:
            out = run("apt-cache", "depends", "linux-image-amd64")
        except subprocess.CalledProcessError:
            continue
        match = re.search(r"Depends: (linux-image-[0-9][^\s]*)", out)
        if match:
            break
    if not match:
        raise SystemExit("make_guest: apt-cache names no kernel behind linux-image-amd64")
    return match.group(1)


def fetch(package, folder):
    """apt-get download into folder; returns the .deb's path."""
    os.makedirs(folder, exist_ok=True)
    existing = [f for f in os.listdir(folder) if f.startswith(package + "_") and f.endswith(".deb")]
    if not existing:
        try:
            run("apt-get", "download", "-q", package, cwd=folder)
        except subprocess.CalledProcessError:
            run("apt-get", "update", "-q")  # package lists missing or stale
            run("apt-get", "download", "-q", package, cwd=folder)
        existing = [f for f in os.listdir(folder) if f.startswith(package + "_") and f.endswith(".deb")]
    return os.path.join(folder, sorted(existing)[-1])


def extract_vmlinux(vmlinuz, target):
    data = open(vmlinuz, "rb").read()
    for magic, unpack in PAYLOADS:
        at = data.find(magic)
        while at >= 0:
            try:
                elf = unpack(data[at:])
            except (lzma.LZMAError, OSError, EOFError):
                elf = b""
            if elf.startswith(b"\x7fELF"):
                with open(target, "wb") as out:
                    out.write(elf)
                return
            at = data.find(magic, at + 1)
    raise SystemExit("make_guest: no kernel image found inside " + vmlinuz)


def modinfo_depends(ko):
    """The depends= field of a module's .modinfo section."""
    data = open(ko, "rb").read()
    match = re.search(rb"\x00depends=([^\x00]*)\x00", data)
    if not match or not match.group(1):
        return []
    return match.group(1).decode().split(",")


def resolve_modules(moddir):
    by_name = {}
    for root, _, files in os.walk(os.path.join(moddir, "kernel")):
        for f in files:
            if f.endswith(".ko"):
                by_name[f[:-3].replace("-", "_")] = os.path.join(root, f)
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in order:
            return
        if name not in by_name:
            return  # built into the kernel
        for dep in modinfo_depends(by_name[name]):
            visit(dep)
        order.append(name)

    for name in MODULES:
        if name.replace("-", "_") not in by_name:
            raise SystemExit("make_guest: the kernel has no module " + name)
        visit(name)
    return [(name, by_name[name]) for name in order]


class Cpio:
    """A newc archive, the format the kernel unpacks as its initramfs."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1

    def _entry(self, name, mode, data=b"", nlink=1):
        name_bytes = name.encode() + b"\x00"
        header = "070701" + "".join("%08X" % v for v in (
            self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
        self.ino += 1
        self.out.write(header.encode() + name_bytes)
        self.out.write(b"\x00" * (-(110 + len(name_bytes)) % 4))
        self.out.write(data)
        self.out.write(b"\x00" * (-len(data) % 4))

    def directory(self, name):
        self._entry(name, 0o040755, nlink=2)

    def file(self, name, data, mode=0o644):
        self._entry(name, 0o100000 | mode, data)

    def symlink(self, name, target):
        self._entry(name, 0o120777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def build(cache):
    kernel_pkg = kernel_package()
    stamp = os.path.join(cache, "guest.stamp")
    vmlinux = os.path.join(cache, "vmlinux")
    initrd = os.path.join(cache, "initramfs.cpio.gz")
    init_script = open(os.path.join(HERE, "guest_init.sh"), "rb").read()
    want = kernel_pkg + "\n" + hashlib.sha256(init_script).hexdigest() + "\n"
    if os.path.exists(stamp) and open(stamp).read() == want and os.path.exists(vmlinux):
        return vmlinux, initrd

    debs = os.path.join(cache, "debs")
    staging = os.path.join(cache, "staging")
    shutil.rmtree(staging, ignore_errors=True)
    for package in (kernel_pkg, "busybox-static"):
        run("dpkg-deb", "-x", fetch(package, debs), staging)

    version = kernel_pkg[len("linux-image-"):]
    extract_vmlinux(os.path.join(staging, "boot", "vmlinuz-" + version), vmlinux)

    archive = Cpio()
    for d in ("bin", "dev", "proc", "sys", "host", "tmp", "etc", "lib", "lib/modules"):
        archive.directory(d)
    archive.file("bin/busybox", open(os.path.join(staging, "bin", "busybox"), "rb").read(), 0o755)
    archive.symlink("bin/sh", "busybox")
    archive.file("init", init_script, 0o755)
    # mdev plays udev: serial nodes belong to the dialout group, 0660.
    archive.file("etc/mdev.conf", b"ttyS[0-9]* 0:20 660\nttyUSB[0-9]* 0:20 660\n")
    order = []
    for name, path in resolve_modules(os.path.join(staging, "lib", "modules", version)):
        archive.file("lib/modules/%s.ko" % name, open(path, "rb").read())
        order.append(name)
    archive.file("lib/modules/order", ("\n".join(order) + "\n").encode())
    with gzip.open(initrd, "wb", compresslevel=1) as out:
        out.write(archive.finish())
    shutil.rmtree(staging, ignore_errors=True)
    with open(stamp, "w") as f:
        f.write(want)
    return vmlinux, initrd


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    print("\n".join(build(sys.argv[1])))

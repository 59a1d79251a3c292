#!/usr/bin/env python3
"""Unpacks a tree gathered on a real machine and, for an augmented copy, adds
what the library looks for and the machine lacked: NVIDIA GPU information
files, InfiniBand class folders under the HCAs, /sys/dev/block links.  Every
addition is listed in the copy's AUGMENTED.txt; nothing published is changed.

    augment.py --tree TARBALL --out DIR [--variant NAME]

Without --variant the tree is unpacked as published.  Variants:
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# Accelerators that stand in for GPUs: (PCI address, model).
VE_SWITCH_17 = ["0000:1b:00.0", "0000:1c:00.0", "0000:1d:00.0", "0000:1e:00.0"]
VE_SWITCH_3A = ["0000:3d:00.0", "0000:3f:00.0", "0000:40:00.0", "0000:41:00.0"]
CONNECTX4 = [("0000:1a:00.0", "mlx5_0"), ("0000:3e:00.0", "mlx5_1")]

VARIANTS = {
    # Two switch trees, each with four GPUs (the vector engines) and one
    # ConnectX-4 HCA.
    "ve8-aug": {"tree": "32intel64-2p8co2t+8ve", "gpus": VE_SWITCH_17 + VE_SWITCH_3A, "hcas": CONNECTX4},
    # GPUs in the first switch tree only: the second HCA reaches them through
    # the host bridges of one socket.
    "ve8-one-switch-aug": {"tree": "32intel64-2p8co2t+8ve", "gpus": VE_SWITCH_17, "hcas": CONNECTX4},
    # The ASPEED VGA on socket 0 as the only GPU; the real mlx4_0 HCA sits on
    # socket 1.
    "mic-aug": {"tree": "32em64t-2n8c+dax+nvme+mic+dimms", "gpus": ["0000:05:00.0"], "hcas": []},
    # The VGA of domain 0 as the GPU, an HCA at the function of the 32-bit
    # domain 10000.
    "domain32-aug": {"tree": "2pa-pcidomain32bits", "gpus": ["0000:00:02.0"], "hcas": [("10000:00:04.0", "mlx5_0")]},
}
__doc__ += "".join("  %s (from %s)\n" % (v, c["tree"]) for v, c in VARIANTS.items())


def unpack(tarball, out):
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(out))) as tmp:
        subprocess.run(["tar", "xjf", tarball, "-C", tmp], check=True)
        (top,) = os.listdir(tmp)
        shutil.move(os.path.join(tmp, top), out)


def find_pci_dir(root, address):
    for dirpath, dirnames, _ in os.walk(os.path.join(root, "sys/devices")):
        if address in dirnames:
            return os.path.join(dirpath, address)
    sys.exit("augment.py: no PCI function %s in the tree" % address)


class Additions:
    def __init__(self, root):
        self.root = root
        self.lines = []

    def write(self, rel, content):
        path = os.path.join(self.root, rel)
        if os.path.lexists(path):
            sys.exit("augment.py: %s exists already" % rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        self.lines.append("file %s" % rel)

    def link(self, rel, target):
        path = os.path.join(self.root, rel)
        if os.path.lexists(path):
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
        self.lines.append("link %s -> %s" % (rel, target))

    def save(self, variant, tree):
        with open(os.path.join(self.root, "AUGMENTED.txt"), "w") as f:
            f.write("Augmented copy %s of %s; everything else is as published.\n" % (variant, tree))
            f.write("Additions:\n")
            for line in self.lines:
                f.write("  %s\n" % line)


def gpu_information(index, address):
    uuid = "GPU-%08x-0000-4000-8000-%012x" % (0x5eed0000 + index, int(address.replace(":", "").replace(".", ""), 16))
    return ("Model: \t\t Stand-in GPU %d\nIRQ:   \t\t %d\nGPU UUID: \t %s\nVideo BIOS: \t ??.??.??.??.??\n"
            "Bus Type: \t PCIe\nDMA Size: \t 47 bits\nDMA Mask: \t 0x7fffffffffff\n"
            "Bus Location: \t %s\nDevice Minor: \t %d\n" % (index, 100 + index, uuid, address, index))


def add_block_links(add):
    """sys/dev/block/M:m for every block device (and partition) in the tree."""
    devices = os.path.join(add.root, "sys/devices")
    found = []
    for dirpath, dirnames, filenames in os.walk(devices):
        dirnames.sort()
        rel = os.path.relpath(dirpath, add.root)
        if "dev" in filenames and "/block/" in "/" + rel + "/":
            with open(os.path.join(dirpath, "dev")) as f:
                numbers = f.read().strip()
            found.append((numbers, rel))
    for numbers, rel in found:
        add.link("sys/dev/block/" + numbers, os.path.relpath(rel, "sys/dev/block"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tree", required=True, help="the published tarball")
    ap.add_argument("--out", required=True)
    ap.add_argument("--variant", choices=sorted(VARIANTS))
    args = ap.parse_args()
    if os.path.lexists(args.out):
        shutil.rmtree(args.out)
    unpack(args.tree, args.out)
    if not args.variant:
        return
    config = VARIANTS[args.variant]
    add = Additions(args.out)
    for index, address in enumerate(config["gpus"]):
        add.write("proc/driver/nvidia/gpus/%s/information" % address, gpu_information(index, address))
    for address, name in config["hcas"]:
        function = os.path.relpath(find_pci_dir(args.out, address), args.out)
        add.write("%s/infiniband/%s/hca_type" % (function, name), "MT4115\n")
        guid = int(address.replace(":", "").replace(".", ""), 16)
        add.write("%s/infiniband/%s/node_guid" % (function, name),
                  "%04x:%04x:%04x:%04x\n" % (0x0c42, 0xa103, (guid >> 16) & 0xffff, guid & 0xffff))
    add_block_links(add)
    add.save(args.variant, os.path.basename(args.tree))


if __name__ == "__main__":
    main()

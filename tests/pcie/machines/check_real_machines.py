#!/usr/bin/env python3
"""Checks the goldens of the real machines' trees against two views that do
not come from this library: the distances and sets derived by hand in
golden/real-machines.expected, and the PCI tree that the trees' publishers
derived from the same hardware (testbed/machines/real/expected: which bridge
or host bridge each device and bridge hangs under).  The library's own
output is held to the goldens by test_machine_goldens and test_machine_forest.

    check_real_machines.py GOLDEN_DIR PUBLISHED_DIR MACHINE=TREE...

Each MACHINE=TREE names a real machine the build writes (real-ve8) and the
tree it comes from (32intel64-2p8co2t+8ve), whose published view is
PUBLISHED_DIR/TREE.console or TREE.xml.
"""
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

failures = []


def fail(text):
    failures.append(text)


def host_bridge_name(buses):
    """'0000:[17-1e]' -> 'pci0000:17', the root complex of its first bus."""
    m = re.match(r"([0-9a-f]+):\[([0-9a-f]+)-", buses)
    return "pci%s:%s" % (m.group(1), m.group(2))


def parents_from_console(path):
    parents, stack = {}, []  # stack of (indent, node)
    for line in open(path):
        m = re.match(r"( *)(HostBridge|PCIBridge|PCI) L#\d+ \((?:buses|busid)=(\S+)", line)
        if not m:
            continue
        indent, kind, ident = len(m.group(1)), m.group(2), m.group(3)
        node = host_bridge_name(ident) if kind == "HostBridge" else ident
        while stack and stack[-1][0] >= indent:
            stack.pop()
        if kind != "HostBridge":
            parents[node] = stack[-1][1] if stack else None
        stack.append((indent, node))
    return parents


def parents_from_xml(path):
    parents = {}

    def walk(element, parent):
        for child in element.findall("object"):
            kind = child.get("type")
            node = None
            if kind == "Bridge" and child.get("depth") == "0":
                node = host_bridge_name(child.get("bridge_pci"))
            elif kind in ("Bridge", "PCIDev") and child.get("pci_busid"):
                node = child.get("pci_busid")
                parents[node] = parent
            walk(child, node or parent)

    walk(ET.parse(path).getroot(), None)
    return parents


def parents_from_forest(text):
    parents, stack = {}, []
    for line in text.splitlines():
        indent = len(line) - len(line.lstrip(" "))
        node = line.split()[0]
        while stack and stack[-1][0] >= indent:
            stack.pop()
        if stack:
            parents[node] = stack[-1][1]
        stack.append((indent, node))
    return parents


def gpu_set(text):
    return 0 if text == "-" else sum(1 << int(n) for n in text.split(","))


def pcie_of(address):
    """'0000:1a:00.0' as the report writes it, '0000:1a:00:0'."""
    return address[: address.rfind(".")] + ":" + address[address.rfind(".") + 1:]


def check_hand_derivation(golden_dir):
    expected = {}
    for line in open(os.path.join(golden_dir, "real-machines.expected")):
        if line.strip() and not line.startswith("#"):
            fields = line.split()
            expected.setdefault(fields[0], []).append(fields[1:])
    for machine, rows in sorted(expected.items()):
        path = os.path.join(golden_dir, machine + ".json")
        try:
            report = json.loads(open(path).read())
        except ValueError as e:
            fail("%s: not valid JSON: %s" % (path, e))
            continue
        gpus = [(g["dindex"], g["pcie"]) for g in report.get("gpus", [])]
        disks = [(d["name"], d["pcie"], d["distance"], int(d["optimal_gpus"]), int(d["numa_gpus"]))
                 for d in report.get("disk", [])]
        want_gpus = [(r[1], pcie_of(r[2])) for r in rows if r[0] == "gpu"]
        want_disks = [(r[1], pcie_of(r[2]), r[3], gpu_set(r[4]), gpu_set(r[5])) for r in rows if r[0] == "disk"]
        if gpus != want_gpus:
            fail("%s: GPUs %s, derived by hand %s" % (machine, gpus, want_gpus))
        if disks != want_disks:
            fail("%s: storage %s, derived by hand %s" % (machine, disks, want_disks))
    for name in os.listdir(golden_dir):
        if name.startswith("real-") and name.endswith(".json") and name[:-5] not in expected:
            fail("%s has no hand derivation in real-machines.expected" % name)


def published_view(published_dir, tree):
    xml = os.path.join(published_dir, tree + ".xml")
    if os.path.exists(xml):
        return parents_from_xml(xml)
    return parents_from_console(os.path.join(published_dir, tree + ".console"))


def check_published_views(golden_dir, published_dir, trees):
    views = {tree: published_view(published_dir, tree) for tree in set(trees.values())}
    for name in sorted(os.listdir(golden_dir)):
        if not (name.startswith("real-") and name.endswith(".forest")):
            continue
        machine = name[: -len(".forest")]
        if machine not in trees:
            fail("%s: no real machine %s is written by the build" % (name, machine))
            continue
        view = views[trees[machine]]
        forest = parents_from_forest(open(os.path.join(golden_dir, name)).read())
        for node, parent in sorted(forest.items()):
            if node not in view:
                fail("%s: %s is not in the published view" % (machine, node))
            elif view[node] != parent:
                fail("%s: %s hangs under %s, the published view says %s" % (machine, node, parent, view[node]))


def main():
    golden_dir, published_dir = sys.argv[1], sys.argv[2]
    trees = dict(arg.split("=", 1) for arg in sys.argv[3:])
    check_hand_derivation(golden_dir)
    check_published_views(golden_dir, published_dir, trees)
    for f in failures:
        print(f)
    print("%d mismatches" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the sysfs and procfs files of a sample machine below a directory.

    genmachine.py --machine NAME --out DIR [--bind DEV=MAJ:MIN ...] [--nvfs]
                  [--dmi PROFILE]
    genmachine.py --list

DIR becomes the machine's file-system root (point ORVEX_EXTRA_FSROOT at it).
Directory links are relative, as the kernel makes them, so they resolve
inside DIR.  --bind gives the named block device (e.g. nvme0n1, md0) the
given device number, so that a real file whose st_dev is MAJ:MIN appears to
live on it; a sample device that already had that number is moved to a free
minor.  --nvfs adds the nvidia-fs driver's peer-distance table.  --dmi
writes the firmware's DMI identification (/sys/class/dmi/id) of a maker or
cloud in place of the machine's own ("none" leaves it out).
"""

import argparse
import hashlib
import os
import sys
import types

NVME_MAJOR, MD_MAJOR, DM_MAJOR, SD_MAJOR, LOOP_MAJOR, VIRTBLK_MAJOR = 259, 9, 253, 8, 7, 252


def cpumask_text(cpus, ncpus):
    """The kernel's bitmap text: 32-bit hex groups, most significant first."""
    words = [0] * ((ncpus + 31) // 32)
    for cpu in cpus:
        words[cpu // 32] |= 1 << (cpu % 32)
    return ",".join("%08x" % w for w in reversed(words))


def cpulist_text(cpus):
    ranges, cpus = [], sorted(cpus)
    start = prev = cpus[0]
    for cpu in cpus[1:] + [None]:
        if cpu is not None and cpu == prev + 1:
            prev = cpu
            continue
        ranges.append("%d" % start if start == prev else "%d-%d" % (start, prev))
        if cpu is not None:
            start = prev = cpu
    return ",".join(ranges)


def stable_hex(*parts, length=32):
    """Serials, GUIDs and UUIDs that stay the same from one run to the next."""
    return hashlib.sha256("/".join(str(p) for p in parts).encode()).hexdigest()[:length]


class NumaNode:
    def __init__(self, node, cpus, ncpus):
        self.node = node
        self.cpus = cpus
        self.affinity = cpumask_text(cpus, ncpus)
        self.cpulist = cpulist_text(cpus)


def kernfs_link_text(path, target):
    """The relative text sysfs gives a link: up from the link's directory to
    the first directory that holds the target's parent, then down to the
    target.  A link to an ancestor thus reads "../../nvme0", never ".."."""
    base = os.path.dirname(path)
    ups = 0
    target_parent = os.path.dirname(target)
    while not (target_parent + "/").startswith(base.rstrip("/") + "/"):
        base = os.path.dirname(base)
        ups += 1
    return "../" * ups + os.path.relpath(target, base)


# /sys/class/dmi/id as each maker or cloud fills it (the marks by which a VM
# is recognised are the ones the clouds document).  Fields not given are
# empty; the identifiers are made up, derived from the profile's name.
DMI_PROFILES = {
    "aws": {"sys_vendor": "Amazon EC2", "product_name": "g5.xlarge", "bios_vendor": "Amazon EC2",
            "bios_version": "1.0", "board_vendor": "Amazon EC2", "chassis_vendor": "Amazon EC2",
            "chassis_asset_tag": "Amazon EC2", "chassis_type": "1", "uuid_prefix": "ec2"},
    # An older instance on Xen: only the identifiers tell.
    "aws-xen": {"sys_vendor": "Xen", "product_name": "HVM domU", "bios_vendor": "Xen",
                "bios_version": "4.11.amazon", "product_version": "4.11.amazon", "chassis_type": "1",
                "uuid_prefix": "EC2"},
    "azure": {"sys_vendor": "Microsoft Corporation", "product_name": "Virtual Machine",
              "bios_vendor": "Microsoft Corporation", "bios_version": "Hyper-V UEFI Release v4.1",
              "board_vendor": "Microsoft Corporation", "board_name": "Virtual Machine",
              "chassis_vendor": "Microsoft Corporation", "chassis_type": "3",
              "chassis_asset_tag": "7783-7084-3265-9085-8269-3286-77"},
    "gcp": {"sys_vendor": "Google", "product_name": "Google Compute Engine", "bios_vendor": "Google",
            "bios_version": "Google", "board_vendor": "Google", "board_name": "Google Compute Engine",
            "chassis_vendor": "Google", "chassis_type": "1"},
    "oci": {"sys_vendor": "QEMU", "product_name": "Standard PC (i440FX + PIIX, 1996)",
            "bios_vendor": "SeaBIOS", "bios_version": "1.16.3-4.module+el8.9.0+90173+a3f3e83a",
            "chassis_vendor": "QEMU", "chassis_type": "1", "chassis_asset_tag": "OracleCloud.com"},
    "supermicro": {"sys_vendor": "Supermicro", "product_name": "SYS-420GP-TNR",
                   "bios_vendor": "American Megatrends International, LLC.", "bios_version": "1.7",
                   "board_vendor": "Supermicro", "board_name": "X12DPG-OA6",
                   "chassis_vendor": "Supermicro", "chassis_type": "17",
                   "chassis_asset_tag": "To be filled by O.E.M."},
    "dell": {"sys_vendor": "Dell Inc.", "product_name": "PowerEdge R7525", "bios_vendor": "Dell Inc.",
             "bios_version": "2.14.1", "board_vendor": "Dell Inc.", "board_name": "0PYVT1",
             "chassis_vendor": "Dell Inc.", "chassis_type": "23"},
    # An on-premises Hyper-V guest: Microsoft's names without Azure's tag.
    "hyperv": {"sys_vendor": "Microsoft Corporation", "product_name": "Virtual Machine",
               "bios_vendor": "Microsoft Corporation", "bios_version": "Hyper-V UEFI Release v4.1",
               "chassis_vendor": "Microsoft Corporation", "chassis_type": "3",
               "chassis_asset_tag": "0489-4839-2233-8844-9381-2301-52"},
}

DMI_FIELDS = ("bios_date", "bios_release", "bios_vendor", "bios_version", "board_asset_tag",
              "board_name", "board_vendor", "board_version", "chassis_asset_tag",
              "chassis_type", "chassis_vendor", "chassis_version", "product_family",
              "product_name", "product_sku", "product_version", "sys_vendor")
# The kernel lets only root read these; they identify the machine.
DMI_SERIALS = ("board_serial", "chassis_serial", "product_serial", "product_uuid")


class Tree:
    """Files, directories and links below the machine's root, written at the end."""

    def __init__(self):
        self.files = {}
        self.links = {}
        self.dirs = set()
        self.modes = {}

    def write(self, path, text):
        self.files[path] = text if text.endswith("\n") else text + "\n"

    def link(self, path, target):
        """A directory link; both arguments are absolute paths in the sample."""
        self.links[path] = target

    def mkdir(self, path):
        self.dirs.add(path)

    def emit(self, out):
        def place(path):
            full = os.path.join(out, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            return full

        for path in sorted(self.dirs):
            os.makedirs(os.path.join(out, path.lstrip("/")), exist_ok=True)
        for path, text in sorted(self.files.items()):
            with open(place(path), "w") as f:
                f.write(text)
            if path in self.modes:
                os.chmod(place(path), self.modes[path])
        for path, target in sorted(self.links.items()):
            full = place(path)
            if os.path.lexists(full):
                os.unlink(full)
            os.symlink(kernfs_link_text(path, target), full)


class BlockDevice:
    def __init__(self, name, major, directory, disk=None, device_link=None):
        self.name = name
        self.major = major
        self.minor = None
        self.dir = directory
        self.disk = disk  # the disk that holds a partition
        self.device_link = device_link
        self.partitions = []
        self.attrs = {}

    @property
    def dev(self):
        return "%d:%d" % (self.major, self.minor)


class PciDevice:
    def __init__(self, bus, slot, function, parent_dir, root):
        self.root = root
        self.domain, self.bus = root.domain, bus
        self.slot, self.function = slot, function
        self.addr = "%04x:%02x:%02x.%d" % (self.domain, bus, slot, function)
        self.dir = "%s/%s" % (parent_dir, self.addr)
        self.depth = None


class RootComplex:
    """One PCI root bus and the devices below it; numbers buses depth first."""

    def __init__(self, machine, domain, bus, numa, has_affinity=True):
        self.machine = machine
        self.domain, self.bus = domain, bus
        self.numa = numa
        self.affinity = numa.affinity if has_affinity else None
        self.next_bus = bus + 1
        self.dir = "/sys/devices/pci%04x:%02x" % (domain, bus)
        self.addr = "pci%04x:%02x" % (domain, bus)
        machine.tree.mkdir(self.dir)
        machine.tree.write(self.dir + "/uevent", "")
        self._bus_dir(bus, self.dir)

    def _bus_dir(self, bus, owner_dir):
        t = self.machine.tree
        name = "%04x:%02x" % (self.domain, bus)
        d = "%s/pci_bus/%s" % (owner_dir, name)
        t.mkdir(d)
        if self.affinity is not None:
            t.write(d + "/cpuaffinity", self.affinity)
            t.write(d + "/cpulistaffinity", self.numa.cpulist)
        t.link(d + "/device", owner_dir)
        t.link(d + "/subsystem", "/sys/class/pci_bus")
        t.link("/sys/class/pci_bus/" + name, d)

    def _function(self, parent, slot, function, vendor, device, cls, driver):
        dev = PciDevice(parent.secondary, slot, function, parent.dir, self)
        dev.depth = parent.depth + 1
        t = self.machine.tree
        for attr, value in (("vendor", "0x%04x" % vendor), ("device", "0x%04x" % device),
                            ("class", "0x%06x" % cls), ("numa_node", str(self.numa.node)),
                            ("local_cpus", self.numa.affinity),
                            ("local_cpulist", self.numa.cpulist),
                            ("enable", "1"), ("current_link_speed", "32.0 GT/s PCIe")):
            t.write("%s/%s" % (dev.dir, attr), value)
        t.link(dev.dir + "/subsystem", "/sys/bus/pci")
        t.link("/sys/bus/pci/devices/" + dev.addr, dev.dir)
        if driver:
            t.link(dev.dir + "/driver", "/sys/bus/pci/drivers/" + driver)
            t.link("/sys/bus/pci/drivers/%s/%s" % (driver, dev.addr), dev.dir)
        return dev

    # -- what can sit on a bus ---------------------------------------------

    def bridge(self, parent, slot, function=0, device=0x1234):
        """A root port or switch port; its secondary bus gets the next number."""
        b = self._function(parent, slot, function, 0x8086 if parent is self else 0x1000,
                           device, 0x060400, "pcieport")
        b.secondary = self.next_bus
        self.next_bus += 1
        t = self.machine.tree
        t.write(b.dir + "/secondary_bus_number", str(b.secondary))
        # Port services are directories named after the port plus a suffix:
        # they look like functions at a glance but are none.
        for service in ("pcie001", "pcie010"):
            t.write("%s/%s:%s/uevent" % (b.dir, b.addr, service), "")
        self._bus_dir(b.secondary, b.dir)
        return b

    def switch(self, parent, slot, ports):
        """Root port, upstream port and `ports` downstream ports, returned."""
        rp = self.bridge(parent, slot)
        usp = self.bridge(rp, 0, device=0xc030)
        return [self.bridge(usp, i, device=0xc030) for i in range(ports)]

    def endpoint(self, parent, slot, function=0, vendor=0x8086, device=0x1521,
                 cls=0x020000, driver=None):
        return self._function(parent, slot, function, vendor, device, cls, driver)

    def gpu(self, parent, model, slot=0, function=0):
        return self.machine.add_gpu(self, parent, slot, function, model)

    def nvme(self, parent, model, namespaces=1, partitions=0, slot=0, function=0, subsystem=None):
        return self.machine.add_nvme(self, parent, slot, function, model, namespaces, partitions,
                                     subsystem)

    def hca(self, parent, hca_type="MT4129", slot=0, function=0):
        return self.machine.add_hca(self, parent, slot, function, hca_type)

    # The root complex is the parent of its integrated devices and root ports.
    @property
    def secondary(self):
        return self.bus

    @property
    def depth(self):
        return 0


class Machine:
    def __init__(self, name, ncpus):
        self.name = name
        self.ncpus = ncpus
        self.tree = Tree()
        self.roots = []
        self.gpus = []
        self.peers = []  # NVMe controllers and HCAs on PCIe, in creation order
        self.blockdevs = []
        self.nvme_count = 0
        self.hca_count = 0
        self.subsystems = {}
        self.md_count = 0
        self.dm_count = 0
        self.nvfs = False
        self.dmi = "none"
        for d in ("/sys/devices/system/node", "/sys/devices/virtual/block", "/sys/block",
                  "/sys/dev/block", "/sys/dev/char", "/sys/class/nvme", "/sys/class/nvme-subsystem",
                  "/sys/class/pci_bus", "/sys/class/block", "/sys/bus/pci/devices"):
            self.tree.mkdir(d)

    def numa(self, node, cpus):
        n = NumaNode(node, cpus, self.ncpus)
        self.tree.write("/sys/devices/system/node/node%d/cpumap" % node, n.affinity)
        self.tree.write("/sys/devices/system/node/node%d/cpulist" % node, n.cpulist)
        return n

    def root_complex(self, bus, numa, domain=0, has_affinity=True):
        rc = RootComplex(self, domain, bus, numa, has_affinity)
        self.roots.append(rc)
        return rc

    # -- devices that matter ---------------------------------------------

    def add_gpu(self, rc, parent, slot, function, model):
        dev = rc.endpoint(parent, slot, function, 0x10de, 0x2330, 0x030200, "nvidia")
        index = len(self.gpus)
        dev.uuid = "GPU-%s-%s-%s-%s-%s" % tuple(
            stable_hex(self.name, "gpu", index)[a:b] for a, b in ((0, 8), (8, 12), (12, 16), (16, 20), (20, 32)))
        dev.model = model
        self.tree.write("/proc/driver/nvidia/gpus/%s/information" % dev.addr,
                        "Model: \t\t %s\n"
                        "IRQ:   \t\t %d\n"
                        "GPU UUID: \t %s\n"
                        "Video BIOS: \t 96.00.%02x.00.01\n"
                        "Bus Type: \t PCIe\n"
                        "DMA Size: \t 52 bits\n"
                        "DMA Mask: \t 0xfffffffffffff\n"
                        "Bus Location: \t %s\n"
                        "Device Minor: \t %d\n"
                        "GPU Excluded:\t No\n" % (model, 200 + index, dev.uuid, index, dev.addr, index))
        self.gpus.append(dev)
        return dev

    def nvidia_non_gpu(self, rc, parent, slot=0):
        """An NVIDIA function that the GPU driver does not list (a fabric switch)."""
        return rc.endpoint(parent, slot, 0, 0x10de, 0x22a3, 0x068000)

    def add_nvme(self, rc, parent, slot, function, model, namespaces, partitions, subsystem):
        dev = rc.endpoint(parent, slot, function, 0x144d, 0xa824, 0x010802, "nvme")
        ctrl = self.nvme_controller(dev.dir + "/nvme", model, "pcie", dev.addr, subsystem)
        dev.kind, dev.name, dev.ctrl = "nvme", ctrl.name, ctrl
        self.peers.append(dev)
        # Namespaces of a shared subsystem hang below the subsystem instead.
        dev.namespaces = [] if subsystem else [self.namespace(ctrl, nsid, partitions)
                                               for nsid in range(1, namespaces + 1)]
        return dev

    def nvme_controller(self, parent_dir, model, transport, address, subsystem=None):
        """The nvme class device; `subsystem` joins a shared (multipath) subsystem."""
        t = self.tree
        ctrl = types.SimpleNamespace(name="nvme%d" % self.nvme_count,
                                     dir="%s/nvme%d" % (parent_dir, self.nvme_count))
        self.nvme_count += 1
        ctrl.serial = "S%s" % stable_hex(self.name, ctrl.name, length=14).upper()
        for attr, value in (("model", model), ("serial", ctrl.serial),
                            ("firmware_rev", "GDC7%03d" % (self.nvme_count % 1000)),
                            ("transport", transport), ("address", address), ("state", "live"),
                            ("cntlid", str(self.nvme_count)), ("numa_node", "-1"),
                            ("dev", "240:%d" % (self.nvme_count - 1))):
            t.write("%s/%s" % (ctrl.dir, attr), value)
        t.link(ctrl.dir + "/subsystem", "/sys/class/nvme")
        t.link("/sys/class/nvme/" + ctrl.name, ctrl.dir)
        if subsystem is None:
            subsystem = "nvme-subsys%d" % (self.nvme_count - 1)
        sub = self.subsystems.get(subsystem)
        if sub is None:
            sub = self.subsystems[subsystem] = "/sys/devices/virtual/nvme-subsystem/" + subsystem
            nqn = "nqn.2014.08.org.nvmexpress:%s" % stable_hex(self.name, subsystem, length=24)
            for attr, value in (("subsysnqn", nqn), ("model", model), ("serial", ctrl.serial),
                                ("iopolicy", "numa"), ("subsystype", "nvm")):
                t.write("%s/%s" % (sub, attr), value)
            t.link("/sys/class/nvme-subsystem/" + subsystem, sub)
        t.link("%s/%s" % (sub, ctrl.name), ctrl.dir)
        ctrl.subsystem = subsystem
        return ctrl

    def namespace(self, ctrl, nsid, partitions=0):
        """A namespace disk below its controller (no multipath)."""
        name = "%sn%d" % (ctrl.name, nsid)
        disk = self.disk(name, NVME_MAJOR, "%s/%s" % (ctrl.dir, name), ctrl.dir)
        disk.attrs.update(nsid=str(nsid), wwid="eui.%s" % stable_hex(self.name, name, length=16))
        for p in range(partitions):
            self.partition(disk)
        return disk

    def multipath_namespace(self, subsystem, nsid, paths):
        """The shared disk of a multipath subsystem and its hidden per-path disks."""
        sub = self.subsystems[subsystem]
        name = "nvme%sn%d" % (subsystem[len("nvme-subsys"):], nsid)
        disk = self.disk(name, NVME_MAJOR, "%s/%s" % (sub, name), sub)
        disk.attrs.update(nsid=str(nsid))
        for ctrl in paths:
            hidden = "%s/nvme%sc%sn%d" % (ctrl.dir, subsystem[len("nvme-subsys"):], ctrl.name[4:], nsid)
            self.tree.write(hidden + "/ana_state", "optimized")
            self.tree.link(hidden + "/device", ctrl.dir)
        return disk

    def add_hca(self, rc, parent, slot, function, hca_type):
        dev = rc.endpoint(parent, slot, function, 0x15b3, 0x1021, 0x020700, "mlx5_core")
        name = "mlx5_%d" % self.hca_count
        self.hca_count += 1
        d = "%s/infiniband/%s" % (dev.dir, name)
        guid = stable_hex(self.name, name, length=16)
        for attr, value in (("hca_type", hca_type), ("node_guid", ":".join(guid[i:i + 4] for i in range(0, 16, 4))),
                            ("fw_ver", "28.39.1002"), ("board_id", "MT_0000000838"),
                            ("ports/1/state", "4: ACTIVE"), ("ports/1/rate", "400 Gb/sec (4X NDR)")):
            self.tree.write("%s/%s" % (d, attr), value)
        self.tree.link("/sys/class/infiniband/" + name, d)
        self.tree.write("%s/net/ib%d/address" % (dev.dir, self.hca_count - 1), "00:00:10:49:fe:80")
        dev.kind, dev.name = "network", name
        self.peers.append(dev)
        return dev

    # -- block devices ------------------------------------------------------

    def disk(self, name, major, directory, device_link=None, size=7501476528):
        b = BlockDevice(name, major, directory, device_link=device_link)
        b.attrs.update(size=str(size), ro="0", removable="0", range="0", ext_range="256",
                       **{"queue/logical_block_size": "4096", "queue/hw_sector_size": "4096",
                          "queue/rotational": "0"})
        self.tree.mkdir(directory + "/holders")
        self.tree.mkdir(directory + "/slaves")
        self.tree.link("/sys/block/" + name, directory)
        self.blockdevs.append(b)
        return b

    def partition(self, disk):
        number = len(disk.partitions) + 1
        sep = "p" if disk.name[-1].isdigit() else ""
        name = "%s%s%d" % (disk.name, sep, number)
        p = BlockDevice(name, disk.major, "%s/%s" % (disk.dir, name), disk=disk)
        p.attrs.update(partition=str(number), start=str(2048 + (number - 1) * 4194304),
                       size="4194304", ro="0")
        self.tree.mkdir(p.dir + "/holders")
        disk.partitions.append(p)
        self.blockdevs.append(p)
        return p

    def _virtual_disk(self, name, major, members):
        d = self.disk(name, major, "/sys/devices/virtual/block/" + name)
        for m in members:
            self.tree.link("%s/slaves/%s" % (d.dir, m.name), m.dir)
            self.tree.link("%s/holders/%s" % (m.dir, name), d.dir)
        return d

    def md(self, level, members, chunk_size=524288):
        name = "md%d" % self.md_count
        self.md_count += 1
        d = self._virtual_disk(name, MD_MAJOR, members)
        t = self.tree
        md = d.dir + "/md"
        for attr, value in (("level", level), ("chunk_size", str(chunk_size if level == "raid0" else 0)),
                            ("raid_disks", str(len(members))), ("metadata_version", "1.2"),
                            ("array_state", "clean")):
            t.write("%s/%s" % (md, attr), value)
        for slot, m in enumerate(members):
            rdev = "%s/dev-%s" % (md, m.name)
            t.write(rdev + "/slot", str(slot))
            t.write(rdev + "/state", "in_sync")
            t.link(rdev + "/block", m.dir)
            t.link("%s/rd%d" % (md, slot), rdev)
        return d

    def dm(self, volume, members):
        name = "dm-%d" % self.dm_count
        self.dm_count += 1
        d = self._virtual_disk(name, DM_MAJOR, members)
        self.tree.write(d.dir + "/dm/name", volume)
        self.tree.write(d.dir + "/dm/uuid", "LVM-" + stable_hex(self.name, volume))
        self.tree.write(d.dir + "/dm/suspended", "0")
        return d

    def loop(self, backing_file):
        name = "loop%d" % sum(b.major == LOOP_MAJOR for b in self.blockdevs)
        d = self.disk(name, LOOP_MAJOR, "/sys/devices/virtual/block/" + name)
        self.tree.write(d.dir + "/loop/backing_file", backing_file)
        return d

    def sata_disk(self, rc, parent, slot, partitions):
        """An AHCI controller with one disk: a block device that is no NVMe."""
        ahci = rc.endpoint(parent, slot, 0, 0x8086, 0x1bd2, 0x010601, "ahci")
        scsi = ahci.dir + "/ata1/host0/target0:0:0/0:0:0:0"
        self.tree.write(scsi + "/model", "SAMSUNG MZ7L3480")
        self.tree.write(scsi + "/vendor", "ATA")
        d = self.disk("sda", SD_MAJOR, scsi + "/block/sda", scsi, size=937703088)
        for _ in range(partitions):
            self.partition(d)
        return d

    def fabrics_nvme(self, transport, address, model="Linux"):
        """A controller reached over the network; its namespace is no local one."""
        ctrl = self.nvme_controller("/sys/devices/virtual/nvme-fabrics/ctl", model, transport, address)
        self.namespace(ctrl, 1)
        return ctrl

    # -- numbering and writing ----------------------------------------------

    def number_block_devices(self, binds):
        """Minors in creation order per major, as the kernel hands them out;
        then the bound devices take their numbers, and a device that held
        one of those moves to the first free minor of its major."""
        by_name = {b.name: b for b in self.blockdevs}
        for name in binds:
            if name not in by_name:
                sys.exit("genmachine: no block device named %s in %s (have: %s)"
                         % (name, self.name, " ".join(sorted(by_name))))
        next_minor = {}
        for b in self.blockdevs:
            b.minor = next_minor.get(b.major, 0)
            next_minor[b.major] = b.minor + 1
        for name, (major, minor) in binds.items():
            by_name[name].major, by_name[name].minor = major, minor
        taken = {(b.major, b.minor) for b in self.blockdevs if b.name in binds}
        for b in self.blockdevs:
            if b.name not in binds and (b.major, b.minor) in taken:
                while (b.major, next_minor[b.major]) in taken:
                    next_minor[b.major] += 1
                b.minor = next_minor[b.major]
                taken.add((b.major, b.minor))

    def write_block_devices(self):
        t = self.tree
        for b in self.blockdevs:
            t.write(b.dir + "/dev", b.dev)
            t.write(b.dir + "/uevent", "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=%s" % (
                b.major, b.minor, b.name, "partition" if b.disk else "disk"))
            for attr, value in b.attrs.items():
                t.write("%s/%s" % (b.dir, attr), value)
            t.link(b.dir + "/subsystem", "/sys/class/block")
            if b.device_link:
                t.link(b.dir + "/device", b.device_link)
            t.link("/sys/dev/block/" + b.dev, b.dir)
            t.link("/sys/class/block/" + b.name, b.dir)

    def write_peer_distance(self):
        """The nvidia-fs table: every GPU against every PCIe peer, GPUs outermost."""
        t = self.tree
        t.write("/proc/driver/nvidia-fs/version", "version: 2.17.5")
        rows = ["gpu\t\tpeer\t\tpeerrank\tp2pdist\tlink\tgen\tnuma\tnp2p\tclass"]
        for g in self.gpus:
            for p in self.peers:
                rows.append("%s\t%s\t0x%02x\t0x%04x\tx16\tGen5\t%d\t0\t%s" % (
                    g.addr, p.addr, self.peers.index(p), distance(g, p), p.root.numa.node, p.kind))
        t.write("/proc/driver/nvidia-fs/peer_distance", "\n".join(rows))

    def write_dmi(self, profile):
        """/sys/class/dmi/id, a link into /sys/devices/virtual/dmi/id."""
        if profile == "none":
            return
        fields = DMI_PROFILES[profile]
        d = "/sys/devices/virtual/dmi/id"
        for name in DMI_FIELDS:
            self.tree.write(d + "/" + name, fields.get(name, ""))
        uuid = stable_hex("dmi", profile, self.name)
        uuid = "-".join((uuid[:8], uuid[8:12], uuid[12:16], uuid[16:20], uuid[20:32]))
        # EC2 instances carry "ec2" at the start of both identifiers; Xen
        # prints the UUID in capitals.
        prefix = fields.get("uuid_prefix", "")
        product_uuid = prefix + uuid[len(prefix):]
        serials = {"board_serial": "BS" + uuid[:10].upper(), "chassis_serial": "CS" + uuid[:10].upper(),
                   "product_serial": prefix.lower() + uuid[len(prefix):] if prefix else "S" + uuid[:11].upper(),
                   "product_uuid": product_uuid.upper() if prefix == "EC2" else product_uuid}
        for name, value in serials.items():
            self.tree.write(d + "/" + name, value)
            self.tree.modes[d + "/" + name] = 0o400
        self.tree.write(d + "/modalias", "dmi:bvn%s:pn%s:" % (fields["bios_vendor"], fields["product_name"]))
        self.tree.link("/sys/class/dmi/id", d)

    def emit(self, out, binds, nvfs, dmi=None):
        self.number_block_devices(binds)
        self.write_block_devices()
        if nvfs:
            self.write_peer_distance()
        self.write_dmi(self.dmi if dmi is None else dmi)
        self.tree.emit(out)


def ancestors(dev):
    """Directories from the device up to its root complex."""
    path = dev.dir
    chain = []
    while path != dev.root.dir:
        chain.append(path)
        path = os.path.dirname(path)
    return chain


def distance(gpu, peer):
    """PCIe distance as the sysfs tree gives it (the nvidia-fs table uses the same)."""
    if gpu.root is peer.root:
        a, b = ancestors(gpu), ancestors(peer)
        common = len(set(a) & set(b))
        return (len(a) - common) + (len(b) - common) + 1
    same = gpu.root.affinity is not None and gpu.root.affinity == peer.root.affinity
    return gpu.depth + peer.depth + (5 if same else 99)


# -- the sample machines ----------------------------------------------------

def dual_socket_8gpu():
    """Two sockets, four PCIe switches with two GPUs each, NVMe and HCAs."""
    m = Machine("dual-socket-8gpu", 128)
    m.dmi = "supermicro"
    node0 = m.numa(0, list(range(0, 32)) + list(range(64, 96)))
    node1 = m.numa(1, list(range(32, 64)) + list(range(96, 128)))
    gpu = "NVIDIA H100 80GB HBM3"
    drive = "SAMSUNG MZWLO7T6HBLA-00A07"

    # Socket 0, chipset: a SATA boot disk and a BMC display behind a port.
    pch = m.root_complex(0x00, node0)
    m.sata_disk(pch, pch, 0x17, partitions=2)
    bmc_port = pch.bridge(pch, 0x1c)
    pch.endpoint(bmc_port, 0, vendor=0x1a03, device=0x2000, cls=0x030000, driver="ast")

    # Socket 0, switch 0: GPU0 GPU1 nvme0 nvme1, an HCA on a root port beside it.
    rc = m.root_complex(0x16, node0)
    p = rc.switch(rc, 0x02, 5)
    rc.gpu(p[0], gpu)
    rc.gpu(p[1], gpu)
    nvme0 = rc.nvme(p[2], drive)
    nvme1 = rc.nvme(p[3], drive)
    rc.hca(rc.bridge(rc, 0x04))

    # Socket 0, switch 1: GPU2 GPU3 nvme2 and the first port of a dual-port
    # drive (nvme6's subsystem); one downstream port is an empty slot.
    rc = m.root_complex(0x38, node0)
    p = rc.switch(rc, 0x02, 5)
    rc.gpu(p[0], gpu)
    rc.gpu(p[1], gpu)
    nvme2 = rc.nvme(p[2], drive)
    port_a = rc.nvme(p[3], "KIOXIA KCMYXRUG7T68", subsystem="nvme-subsys3")

    # Socket 0: nvme3 (two namespaces) on a root port of a complex without GPU.
    rc = m.root_complex(0x5d, node0)
    nvme3 = rc.nvme(rc.bridge(rc, 0x02), drive, namespaces=2)

    # Socket 1: a network card alone under its complex.
    rc = m.root_complex(0x80, node1)
    rc.endpoint(rc.bridge(rc, 0x02), 0, vendor=0x8086, device=0x1592, cls=0x020000, driver="ice")

    # Socket 1, switch 2: GPU4 GPU5 nvme4 nvme5 and the second HCA.
    rc = m.root_complex(0x97, node1)
    p = rc.switch(rc, 0x02, 6)
    rc.gpu(p[0], gpu)
    rc.gpu(p[1], gpu)
    nvme4 = rc.nvme(p[2], drive, partitions=2)
    nvme5 = rc.nvme(p[3], drive, partitions=1)
    rc.hca(p[4])
    # A function the NVIDIA driver does not list is no GPU.
    m.nvidia_non_gpu(rc, p[5])

    # Socket 1, switch 3: GPU6 GPU7 and the second port of the dual-port drive.
    rc = m.root_complex(0xb0, node1)
    p = rc.switch(rc, 0x02, 3)
    rc.gpu(p[0], gpu)
    rc.gpu(p[1], gpu)
    port_b = rc.nvme(p[2], "KIOXIA KCMYXRUG7T68", subsystem="nvme-subsys3")

    # Volumes and devices that are no local NVMe namespace.
    n3a, n3b = nvme3.namespaces
    n4, n5 = nvme4.namespaces[0], nvme5.namespaces[0]
    m.multipath_namespace("nvme-subsys3", 1, [port_a.ctrl, port_b.ctrl])
    m.fabrics_nvme("tcp", "traddr=192.168.20.15,trsvcid=4420,src_addr=192.168.20.2")
    m.md("raid0", [n3a, nvme0.namespaces[0], nvme1.namespaces[0], n3b])
    m.md("raid1", [n4.partitions[1], n5.partitions[0]])
    m.dm("vg0-lv0", [n4.partitions[0]])
    m.loop("/var/lib/snapd/snaps/core22_1380.snap")
    return m


def dual_socket_8gpu_nvfs():
    """The same machine, also described by the nvidia-fs peer-distance table."""
    m = dual_socket_8gpu()
    m.nvfs = True
    return m


def no_gpu():
    """A storage server: one socket, NVMe behind a switch, md RAID-0, an HCA."""
    m = Machine("no-gpu", 32)
    m.dmi = "dell"
    node0 = m.numa(0, list(range(32)))
    pch = m.root_complex(0x00, node0)
    m.sata_disk(pch, pch, 0x17, partitions=2)
    rc = m.root_complex(0x40, node0)
    p = rc.switch(rc, 0x01, 5)
    ns = [rc.nvme(p[i], "Micron_7450_MTFDKCB3T8TFR", partitions=1).namespaces[0] for i in range(4)]
    rc.hca(p[4])
    m.md("raid0", [n.partitions[0] for n in ns])
    return m


def cloud_vm():
    """A GPU VM: everything directly below its root complexes, one NUMA node.

    The bus of the last complex has no cpuaffinity file, so its NVMe is on
    no NUMA node with any GPU.  No DMI data of its own, as in a container;
    --dmi makes it one cloud's VM."""
    m = Machine("cloud-vm", 96)
    node0 = m.numa(0, list(range(96)))
    gpu = "NVIDIA L4"
    disk = "Amazon EC2 NVMe Instance Storage"
    rc = m.root_complex(0x00, node0)
    rc.endpoint(rc, 0x03, vendor=0x1d0f, device=0xec20, cls=0x020000, driver="ena")
    rc.nvme(rc, "Amazon Elastic Block Store", slot=0x04, partitions=1)
    rc.gpu(rc, gpu, slot=0x1b)
    rc.gpu(rc, gpu, slot=0x1c)
    rc.nvme(rc, disk, slot=0x1e)
    rc = m.root_complex(0x40, node0)
    rc.gpu(rc, gpu, slot=0x00)
    rc.gpu(rc, gpu, slot=0x01)
    rc.nvme(rc, disk, slot=0x02)
    rc = m.root_complex(0x60, node0)
    rc.nvme(rc, disk, slot=0x00)
    rc = m.root_complex(0x80, node0, has_affinity=False)
    rc.nvme(rc, disk, slot=0x00)
    return m


def large():
    """For the benchmark: 64 GPUs, 256 NVMe controllers behind 16 switches,
    4,096 block devices (namespaces, partitions and md volumes)."""
    m = Machine("large", 256)
    m.dmi = "supermicro"
    nodes = [m.numa(n, list(range(n * 64, n * 64 + 64))) for n in range(4)]
    gpu, drive = "NVIDIA H100 80GB HBM3", "SAMSUNG MZWLO7T6HBLA-00A07"
    disks = []
    # Eight complexes of 47 buses each need two PCI domains.
    for r in range(8):
        rc = m.root_complex((r % 4) * 0x40, nodes[r // 2], domain=r // 4)
        for s in range(2):
            p = rc.switch(rc, 0x02 + s, 21)
            for g in range(4):
                rc.gpu(p[g], gpu)
            for n in range(16):
                disks += rc.nvme(p[4 + n], drive, namespaces=2, partitions=6).namespaces
        rc.hca(p[20])
    # Each md volume stripes partitions of four neighbouring namespaces (so of
    # one switch), no partition twice; every eighth volume is a mirror.
    for v in range(4096 - len(m.blockdevs)):
        first = 4 * v
        members = [disks[(first + k) % len(disks)].partitions[2 + first // len(disks)] for k in range(4)]
        m.md("raid1" if v % 8 == 7 else "raid0", members)
    return m


MACHINES = {
    "dual-socket-8gpu": dual_socket_8gpu,
    "dual-socket-8gpu-nvfs": dual_socket_8gpu_nvfs,
    "no-gpu": no_gpu,
    "cloud-vm": cloud_vm,
    "large": large,
}


def parse_bind(text):
    try:
        name, number = text.split("=", 1)
        major, minor = number.split(":", 1)
        return name, (int(major), int(minor))
    except ValueError:
        raise argparse.ArgumentTypeError("expected DEV=MAJ:MIN, got %r" % text)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--machine", choices=sorted(MACHINES))
    ap.add_argument("--out", help="directory to write into (created; must be empty)")
    ap.add_argument("--bind", action="append", type=parse_bind, default=[], metavar="DEV=MAJ:MIN",
                    help="give block device DEV the device number MAJ:MIN (repeatable)")
    ap.add_argument("--nvfs", action="store_true", help="also write the nvidia-fs peer-distance table")
    ap.add_argument("--dmi", choices=sorted(DMI_PROFILES) + ["none"],
                    help="the DMI identification to write (default: the machine's own)")
    ap.add_argument("--list", action="store_true", help="list the machines and exit")
    args = ap.parse_args(argv)
    if args.list:
        for name, build in sorted(MACHINES.items()):
            print("%-24s %s" % (name, build.__doc__.split("\n")[0] if build.__doc__ else ""))
        return 0
    if not args.machine or not args.out:
        ap.error("--machine and --out are required")
    if os.path.exists(args.out) and os.listdir(args.out):
        ap.error("%s is not empty" % args.out)
    binds = dict(args.bind)
    if len(set(binds.values())) != len(binds):
        ap.error("two block devices bound to one device number")
    m = MACHINES[args.machine]()
    m.emit(args.out, binds, args.nvfs or m.nvfs, args.dmi)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

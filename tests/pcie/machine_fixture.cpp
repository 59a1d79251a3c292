// Builds the small machines of the topology tests.
#include "machine_fixture.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvex_test {

// dir_ is declared before env_, so the temporary directory already exists when env_ is built and
// when the body points ORVEX_EXTRA_FSROOT at it.
Machine::Machine() : env_("ORVEX_EXTRA_FSROOT", nullptr)
{
	setenv("ORVEX_EXTRA_FSROOT", dir_.path().c_str(), 1);
}

void Machine::write(const std::string &rel, const std::string &content) const
{
	// Paths are relative to the machine root, and missing parent directories are made first, so a
	// test can write a deep sysfs attribute in one call.
	fs::path p = fs::path(root()) / rel;
	fs::create_directories(p.parent_path());
	std::ofstream out(p, std::ios::binary);
	out << content;
	// The stream state is checked after writing, so a file that could not be opened or written
	// throws instead of silently leaving the attribute out.
	if (!out)
		throw std::runtime_error("cannot write " + p.string());
}

void Machine::mkdir(const std::string &rel) const
{
	fs::create_directories(fs::path(root()) / rel);
}

void Machine::link(const std::string &rel, const std::string &target) const
{
	fs::path p = fs::path(root()) / rel;
	fs::create_directories(p.parent_path());
	// The target is stored as given, so a relative target resolves from the link's own directory
	// and stays valid wherever the temporary root lies; an existing path at p makes create_symlink
	// throw.
	fs::create_symlink(target, p);
}

std::string relative_link(const std::string &from, const std::string &to)
{
	// Purely textual, with no filesystem access: from "sys/class/nvme" to
	// "sys/devices/pci0000:00/0000:00:01.0/nvme/nvme0" gives
	// "../../devices/pci0000:00/0000:00:01.0/nvme/nvme0".
	return fs::path(to).lexically_relative(fs::path(from)).string();
}

std::string Machine::root_complex(unsigned domain, unsigned bus, const char *affinity) const
{
	char name[32], busname[16];
	// Domain 0 and bus 0x3a give "pci0000:3a" and "0000:3a".
	snprintf(name, sizeof(name), "pci%04x:%02x", domain, bus);
	snprintf(busname, sizeof(busname), "%04x:%02x", domain, bus);
	std::string dir = std::string("sys/devices/") + name;
	std::string busdir = dir + "/pci_bus/" + busname;
	mkdir(busdir);
	if (affinity)
		write(busdir + "/cpuaffinity", affinity);
	// Resolved from busdir, the three ".." steps climb pci_bus/DDDD:BB and pciDDDD:BB up to
	// sys/devices, so the link names the root complex directory.
	link(busdir + "/device", std::string("../../../") + name);
	link(std::string("sys/class/pci_bus/") + busname, relative_link("sys/class/pci_bus", busdir));
	return dir;
}

std::string Machine::function(const std::string &parent, const std::string &addr) const
{
	std::string dir = parent + "/" + addr;
	mkdir(dir);
	return dir;
}

void Machine::gpu_information(const std::string &addr, const std::string &content) const
{
	write("proc/driver/nvidia/gpus/" + addr + "/information", content);
}

void Machine::gpu(const std::string &parent, const std::string &addr, const std::string &model,
                  const std::string &uuid) const
{
	function(parent, addr);
	// Tab-padded lines with the model, UUID and bus location of the GPU.
	gpu_information(addr, "Model: \t\t " + model + "\nIRQ:   42\nGPU UUID: \t " + uuid +
	                          "\nBus Location: \t " + addr + "\n");
}

std::string Machine::nvme(const std::string &devdir, const std::string &ctrl,
                          const std::string &model, const std::string &serial,
                          const std::string &firmware) const
{
	std::string dir = devdir + "/nvme/" + ctrl;
	mkdir(dir);
	if (!model.empty())
		write(dir + "/model", model + "\n");
	if (!serial.empty())
		write(dir + "/serial", serial + "\n");
	if (!firmware.empty())
		write(dir + "/firmware_rev", firmware + "\n");
	write(dir + "/transport", "pcie\n");
	// The device's address is the last component of devdir: "sys/devices/pci0000:00/0000:00:1d.0"
	// gives "0000:00:1d.0".
	write(dir + "/address", fs::path(devdir).filename().string() + "\n");
	link("sys/class/nvme/" + ctrl, relative_link("sys/class/nvme", dir));
	return dir;
}

void Machine::hca(const std::string &devdir, const std::string &name,
                  const std::string &hca_type, const std::string &node_guid) const
{
	std::string dir = devdir + "/infiniband/" + name;
	mkdir(dir);
	if (!hca_type.empty())
		write(dir + "/hca_type", hca_type + "\n");
	if (!node_guid.empty())
		write(dir + "/node_guid", node_guid + "\n");
}

void Machine::block(const std::string &blockdir, unsigned major, unsigned minor,
                    const std::string &device_link) const
{
	// Major 259 and minor 0 give "259:0", used both in "dev" and as the link name.
	std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
	write(blockdir + "/dev", numbers + "\n");
	link("sys/dev/block/" + numbers, relative_link("sys/dev/block", blockdir));
	if (!device_link.empty())
		link(blockdir + "/device", device_link);
}

std::string Machine::partition(const std::string &diskdir, const std::string &name,
                               unsigned major, unsigned minor) const
{
	std::string dir = diskdir + "/" + name;
	// A partition gets its own "dev" file and sys/dev/block link, but no device link.
	block(dir, major, minor);
	write(dir + "/partition", "1\n");
	return dir;
}

} // namespace orvex_test

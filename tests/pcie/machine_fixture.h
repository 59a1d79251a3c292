// A small hand-built machine under a temporary directory, with
// ORVEX_EXTRA_FSROOT pointing at it: sysfs directories, attribute files and
// relative links laid out as the kernel makes them, and the procfs files of
// the NVIDIA drivers.
#pragma once

#include <string>

#include "test_support.h"

namespace orvex_test {

class Machine
{
public:
	Machine();

	const std::string &root() const { return dir_.path(); }

	// Files and relative links below the root ("sys/...", "proc/...").
	void write(const std::string &rel, const std::string &content) const;
	void mkdir(const std::string &rel) const;
	void link(const std::string &rel, const std::string &target) const;

	// A root complex "pciDDDD:BB"; affinity nullptr leaves out cpuaffinity.
	// Returns its directory relative to the root.
	std::string root_complex(unsigned domain, unsigned bus, const char *affinity) const;
	// A PCI function below a root complex or bridge directory.
	std::string function(const std::string &parent, const std::string &addr) const;
	// The NVIDIA driver's information file for addr.
	void gpu_information(const std::string &addr, const std::string &content) const;
	void gpu(const std::string &parent, const std::string &addr, const std::string &model,
	         const std::string &uuid) const;
	// An NVMe controller below the device directory devdir, with its class
	// link, transport "pcie" and the device's address.  Returns the
	// controller directory.
	std::string nvme(const std::string &devdir, const std::string &ctrl,
	                 const std::string &model = "", const std::string &serial = "",
	                 const std::string &firmware = "") const;
	void hca(const std::string &devdir, const std::string &name,
	         const std::string &hca_type = "", const std::string &node_guid = "") const;
	// A block device: directory blockdir gets "dev", /sys/dev/block/M:m
	// links to it; device_link (relative to blockdir) is made when not empty.
	void block(const std::string &blockdir, unsigned major, unsigned minor,
	           const std::string &device_link = "") const;
	// A partition directory below its disk's directory.
	std::string partition(const std::string &diskdir, const std::string &name,
	                      unsigned major, unsigned minor) const;

private:
	TempDir dir_;
	ScopedEnv env_;
};

// Relative path from directory `from` to `to` (both relative to the root).
std::string relative_link(const std::string &from, const std::string &to);

} // namespace orvex_test

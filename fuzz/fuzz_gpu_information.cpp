// The NVIDIA information file of one GPU: any text as
// /proc/driver/nvidia/gpus/0000:19:00.0/information of a sample machine.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "pcie/topology.h"

namespace {
const char *root;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	root = orvex_fuzz::machine_root("dual-socket-8gpu");
	orvex_fuzz::silence_reports();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	orvex_fuzz::write_file(root, "proc/driver/nvidia/gpus/0000:19:00.0/information", data, size);
	PcieDevice node{};
	node.domain = 0;
	node.bus = 0x19;
	node.device = 0;
	node.function = 0;
	if (orvex::__sysfs_read_pcie_gpu(&node))
	{
		// Names and UUIDs always end inside their fields.
		if (!memchr(node.u.gpu.name, '\0', sizeof(node.u.gpu.name)) ||
		    !memchr(node.u.gpu.uuid, '\0', sizeof(node.u.gpu.uuid)) || node.u.gpu.dindex < 0)
			abort();
	}
	orvex::topology().reset(orvex::GpuNumbering::Restart);
	return 0;
}

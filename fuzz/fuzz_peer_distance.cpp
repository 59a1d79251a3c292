// The nvidia-fs peer-distance table: any text as
// /proc/driver/nvidia-fs/peer_distance of a sample machine.
#include "fuzz_support.h"
#include "pcie/topology.h"

namespace {
const char *root;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	root = orvex_fuzz::machine_root("dual-socket-8gpu-nvfs");
	orvex_fuzz::silence_reports();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	orvex_fuzz::write_file(root, "proc/driver/nvidia-fs/peer_distance", data, size);
	orvex::nvidia_driver_read_pcie_devices();
	orvex::topology().reset(orvex::GpuNumbering::Restart);
	return 0;
}

// Attribute lines of the block-device resolution: the input, split at NUL
// bytes, replaces the md-raid level, chunk size and member number, an NVMe
// controller's transport and address and a partition's disk number on a
// sample machine; then the md volume and the partition are resolved.
#include "fuzz_support.h"
#include "pcie/topology.h"

namespace {

const char *root;

const char *const kAttributes[] = {
	"sys/block/md0/md/level",
	"sys/block/md0/md/chunk_size",
	"sys/block/md0/md/rd0/block/dev",
	"sys/class/nvme/nvme4/transport",
	"sys/class/nvme/nvme4/address",
	"sys/dev/block/259:6/../dev",
};
constexpr size_t kCount = sizeof(kAttributes) / sizeof(kAttributes[0]);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	root = orvex_fuzz::machine_root("dual-socket-8gpu");
	orvex_fuzz::silence_reports();
	orvex::topology().reset(orvex::GpuNumbering::Restart);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	orvex_fuzz::Piece pieces[kCount];
	orvex_fuzz::split_input(data, size, pieces, kCount);
	for (size_t i = 0; i < kCount; i++)
		orvex_fuzz::write_file(root, kAttributes[i], pieces[i].data, pieces[i].size);
	orvex::sysfs_lookup_optimal_gpus(9, 0);
	orvex::sysfs_lookup_optimal_gpus(259, 6);
	orvex::topology().reset(orvex::GpuNumbering::Restart);
	return 0;
}

// The manual affinity configuration: any text, on a sample machine.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pcie/topology.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	orvex_fuzz::machine_root("dual-socket-8gpu");
	orvex_fuzz::silence_reports();
	orvex::topology().reset(orvex::GpuNumbering::Restart);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	orvex::apply_manual_config(text.c_str());
	// Directories and block devices found are forgotten before the next input.
	orvex::topology().reset(orvex::GpuNumbering::Restart);
	return 0;
}

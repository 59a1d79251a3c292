// Building the topology of a sample machine in the calling process.
#include <cstdlib>

#include "machine_support.h"
#include "orvex_extra.h"
#include "test_support.h"

namespace orvex_machines {

std::string build_report(const std::string &root, const char *config)
{
	setenv("ORVEX_EXTRA_FSROOT", root.c_str(), 1);
	char *json = orvex_init_optimal_gpus(config);
	if (!json)
		return "null: " + orvex_test::take_error().message;
	std::string report(json);
	free(json);
	return report;
}

} // namespace orvex_machines

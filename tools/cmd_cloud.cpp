// orvex-extra cloud: the VM signature, or one vendor's three values.
#include <cstdio>
#include <cstdlib>

#include "cloud_probe.h"
#include "loader.h"

namespace cli {

// Values are shown as the service sent them, but a trailing line break
// would only split the output.
static std::string shown(const char *value)
{
	std::string s = value ? value : "";
	while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
		s.pop_back();
	return s;
}

int run_cloud(const Args &args)
{
	if (args.positional.size() > 1)
		usage_error("expected at most one cloud vendor");
	std::string vendor = args.positional.empty() ? "" : args.positional[0];
	if (!vendor.empty() && vendor != "aws" && vendor != "azure" && vendor != "oci" &&
	    vendor != "gcp")
		usage_error("unknown cloud vendor '" + vendor + "' (aws, azure, oci or gcp)");
	const Library &lib = load_library(args);
	if (vendor.empty())
	{
		char *signature = LIB_CALL(lib, orvex_extra_get_cloud_vm_signature)();
		ProbeStory probe = explain_probe(apply_root(args), signature ? signature : "");
		if (!signature)
			fail(probe.none);
		// The signature stays the first line, for scripts.
		printf("%s\ndmi:   %s\nprobe: %s\n", signature, probe.dmi.c_str(), probe.probe.c_str());
		free(signature);
		return 0;
	}
	char *type = nullptr, *image = nullptr, *instance = nullptr;
	if (LIB_CALL(lib, orvex_extra_get_cloud_vm_info)(vendor.c_str(), &type, &image, &instance) != 0)
		lib.failed("orvex_extra_get_cloud_vm_info");
	printf("vendor:      %s\nvm_type:     %s\nvm_image:    %s\nvm_instance: %s\n", vendor.c_str(),
	       shown(type).c_str(), shown(image).c_str(), shown(instance).c_str());
	free(type);
	free(image);
	free(instance);
	return 0;
}

} // namespace cli

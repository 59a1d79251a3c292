// Why the library's cloud probe asked whom it asked: what the machine's DMI
// data show and what ORVEX_EXTRA_CLOUD_PROBE allows, judged by the same code
// the library runs (src/misc/cloud_dmi.cpp), for info and cloud.
#pragma once

#include <string>

namespace cli {

struct ProbeStory
{
	std::string dmi;   // what the DMI data showed
	std::string probe; // whom the probe asked, and why
	std::string none;  // why there is no signature, for when there is none
};

// root: the platform root ("" for "/"); signature: what the probe returned
// ("" for none).
ProbeStory explain_probe(const std::string &root, const std::string &signature);

} // namespace cli

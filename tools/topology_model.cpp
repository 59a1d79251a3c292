// Reads the library's JSON topology report into the tool's model.
#include "topology_model.h"

#include <stdexcept>

namespace cli {

// The report writes PCI addresses as dddd:bb:dd:f; sysfs and lspci say dddd:bb:dd.f.
static std::string pci_address(const std::string &text)
{
	std::string out = text;
	// Only text longer than 10 characters is changed, so an empty or short address is kept as it
	// is. For example, "0000:3b:00:0" becomes "0000:3b:00.0".
	if (auto last = out.rfind(':'); last != std::string::npos && out.size() > 10)
		out[last] = '.';
	return out;
}

static uint64_t mask(const Json &item, const char *key)
{
	// A missing key gives 0, which is the empty GPU set.
	return static_cast<uint64_t>(item.integer(key, 0));
}

Topology topology_from_report(const std::string &report)
{
	Json doc = parse_json(report);
	if (doc.kind != Json::Object)
		throw std::runtime_error("the topology report is not a JSON object");
	Topology t;
	// A missing "dindex" gives -1, which render_table cannot map to a mask bit.
	for (const Json &g : doc["gpus"].items)
		t.gpus.push_back({int(g.integer("dindex", -1)), g.str("name"), g.str("uuid"),
		                  pci_address(g.str("pcie"))});
	for (const Json &d : doc["disk"].items)
		t.disks.push_back({d.str("type"), d.str("name"), d.str("model"), d.str("serial"),
		                   d.str("firmware"), d.str("hca_type"), d.str("node_guid"),
		                   pci_address(d.str("pcie")), int(d.integer("distance", -1)),
		                   mask(d, "optimal_gpus"), mask(d, "numa_gpus")});
	for (const Json &v : doc["vfs"].items)
		t.dirs.push_back({v.str("dir"), mask(v, "optimal_gpus")});
	return t;
}

std::string format_gpu_set(uint64_t mask)
{
	if (mask == 0)
		return "none";
	std::string out;
	for (int i = 0; i < 64; i++)
	{
		if (!(mask >> i & 1))
			continue;
		// j extends over the run of consecutive set bits starting at i. A run of two bits is
		// written with a comma and a longer run with a dash, so 0b11110011 gives "0,1,4-7".
		int j = i;
		while (j + 1 < 64 && (mask >> (j + 1) & 1))
			j++;
		if (!out.empty())
			out += ',';
		out += std::to_string(i);
		if (j > i)
			out += (j == i + 1 ? "," : "-") + std::to_string(j);
		i = j;
	}
	return out;
}

} // namespace cli

// The PCIe forest as a Graphviz graph: root complexes, the bridges that lead
// to the reported devices, the devices, and dashed edges from each storage
// device to its nearest GPUs labelled with the distance.
#include <dirent.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "topology_model.h"

namespace cli {

namespace {

bool is_pci_address(const char *name)
{
	unsigned d, b, s, f;
	char tail;
	return sscanf(name, "%x:%x:%x.%u%c", &d, &b, &s, &f, &tail) == 4;
}

// Parent of every PCI function below /sys/devices/pci*: a bridge's address
// or the root complex directory name ("pci0000:3a").
void walk(const std::string &dir, const std::string &parent, std::map<std::string, std::string> &parents, int depth)
{
	if (depth > 32)
		return;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		if (e->d_type != DT_DIR || !is_pci_address(e->d_name))
			continue;
		parents[e->d_name] = parent;
		walk(dir + "/" + e->d_name, e->d_name, parents, depth + 1);
	}
	closedir(d);
}

std::map<std::string, std::string> read_parents(const std::string &root)
{
	std::map<std::string, std::string> parents;
	std::string devices = root + "/sys/devices";
	DIR *d = opendir(devices.c_str());
	if (!d)
		return parents;
	while (struct dirent *e = readdir(d)) {
		unsigned dom, bus;
		char tail;
		if (sscanf(e->d_name, "pci%x:%x%c", &dom, &bus, &tail) == 2)
			walk(devices + "/" + e->d_name, e->d_name, parents, 0);
	}
	closedir(d);
	return parents;
}

std::string escape(const std::string &s)
{
	std::string out;
	for (char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out;
}

std::string quote(const std::string &s) { return '"' + escape(s) + '"'; }

// Non-empty lines joined with DOT's line-break escape.
std::string label(const std::vector<std::string> &lines)
{
	std::string text;
	for (const auto &l : lines)
		if (!l.empty())
			text += (text.empty() ? "" : "\\n") + escape(l);
	return '"' + text + '"';
}

} // namespace

std::string render_dot(const Topology &t, const std::string &root)
{
	auto parents = read_parents(root);
	std::ostringstream out;
	out << "digraph pcie {\n"
	       "  graph [rankdir=TB, fontname=\"Helvetica\", label=\"PCIe topology (orvex-extra)\", labelloc=t];\n"
	       "  node [fontname=\"Helvetica\", fontsize=10, shape=box, style=\"rounded,filled\", fillcolor=white];\n"
	       "  edge [arrowhead=none];\n";

	std::set<std::string> drawn;
	std::vector<std::pair<std::string, std::string>> tree_edges;
	// Draws the chain of bridges from a device up to its root complex.
	auto chain = [&](const std::string &addr, const std::string &id) {
		std::string child = addr, child_id = id;
		for (auto it = parents.find(child); it != parents.end(); it = parents.find(child)) {
			const std::string up = it->second;
			tree_edges.emplace_back(up, child_id);
			if (!drawn.insert(up).second)
				return;
			if (up.compare(0, 3, "pci") == 0)
				out << "  " << quote(up) << " [label=" << label({"root complex", up.substr(3)})
				    << ", shape=ellipse, fillcolor=\"#eeeeee\"];\n";
			else
				out << "  " << quote(up) << " [label=" << label({"bridge", up}) << ", fontsize=8];\n";
			child = child_id = up;
		}
	};
	for (const auto &g : t.gpus) {
		drawn.insert(g.pcie);
		out << "  " << quote(g.pcie) << " [label=" << label({"GPU" + std::to_string(g.index), g.name, g.pcie})
		    << ", fillcolor=\"#c8e6c9\"];\n";
		chain(g.pcie, g.pcie);
	}
	for (const auto &d : t.disks) {
		std::string id = d.pcie + "/" + d.type;
		drawn.insert(id);
		out << "  " << quote(id) << " [label="
		    << label({d.name, d.type == "hca" ? d.hca_type : d.model, d.pcie})
		    << ", fillcolor=" << (d.type == "hca" ? "\"#ffe0b2\"" : "\"#bbdefb\"") << "];\n";
		chain(d.pcie, id);
	}
	for (const auto &[up, down] : tree_edges)
		out << "  " << quote(up) << " -> " << quote(down) << ";\n";
	for (const auto &d : t.disks)
		for (const auto &g : t.gpus)
			if (g.index >= 0 && g.index < 64 && (d.optimal_gpus >> g.index & 1))
				out << "  " << quote(d.pcie + "/" + d.type) << " -> " << quote(g.pcie)
				    << " [style=dashed, color=\"#c62828\", fontcolor=\"#c62828\", constraint=false, label="
				    << quote(std::to_string(d.distance)) << "];\n";
	out << "}\n";
	return out.str();
}

} // namespace cli

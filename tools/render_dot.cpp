// The PCIe forest as a Graphviz graph: root complexes, the bridges that lead
// to the reported devices, the devices, and dashed edges from each storage
// device to its nearest GPUs labelled with the distance.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "pci_names.h"
#include "topology_model.h"

namespace cli {

namespace {

// Parent of every PCI function below /sys/devices/pci*: a bridge's address
// or the root complex directory name ("pci0000:3a").
void walk(const std::string &dir, const std::string &parent,
          std::map<std::string, std::string> &parents, int depth)
{
	if (depth > 32)
		return;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d))
	{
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
	while (struct dirent *e = readdir(d))
	{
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
	for (char c : s)
	{
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out;
}

std::string quote(const std::string &s)
{
	return '"' + escape(s) + '"';
}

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
	struct Node
	{
		std::string pcie, id, attributes;
	};
	std::vector<Node> devices;
	for (const auto &g : t.gpus)
		devices.push_back({g.pcie, g.pcie,
		                   "label=" + label({"GPU" + std::to_string(g.index), g.name, g.pcie}) +
		                       ", fillcolor=\"#c8e6c9\""});
	for (const auto &d : t.disks)
		devices.push_back(
		    {d.pcie, d.pcie + "/" + d.type,
		     "label=" + label({d.name, d.type == "hca" ? d.hca_type : d.model, d.pcie}) +
		         ", fillcolor=" + (d.type == "hca" ? "\"#ffe0b2\"" : "\"#bbdefb\"")});
	// Address order keeps the devices of one switch side by side.
	std::stable_sort(devices.begin(), devices.end(),
	                 [](const Node &a, const Node &b) { return a.pcie < b.pcie; });

	// Each device's chain of bridges up to its root complex, grouped by
	// root complex; devices outside any tree (nvidia-fs) stand alone.
	std::map<std::string, std::vector<std::string>> trees; // root -> node lines
	std::vector<std::string> edges;
	std::set<std::string> drawn;
	for (const auto &dev : devices)
	{
		std::string child = dev.pcie, child_id = dev.id, top;
		std::vector<std::string> lines = {quote(dev.id) + " [" + dev.attributes + "];"};
		for (auto it = parents.find(child); it != parents.end(); it = parents.find(child))
		{
			const std::string up = it->second;
			edges.push_back(quote(up) + " -> " + quote(child_id) + ";");
			top = up;
			if (!drawn.insert(up).second)
				break;
			if (up.compare(0, 3, "pci") == 0)
				lines.push_back(quote(up) + " [label=" + label({"root complex", up.substr(3)}) +
				                ", shape=ellipse, fillcolor=\"#eeeeee\"];");
			else
				lines.push_back(quote(up) + " [label=" + label({"bridge", up}) + ", fontsize=8];");
			child = child_id = up;
		}
		while (!top.empty() && top.compare(0, 3, "pci") != 0 && parents.count(top))
			top = parents[top];
		auto &tree = trees[top];
		tree.insert(tree.end(), lines.begin(), lines.end());
	}
	for (const auto &d : t.disks)
		for (const auto &g : t.gpus)
			if (g.index >= 0 && g.index < 64 && (d.optimal_gpus >> g.index & 1))
				edges.push_back(
				    quote(d.pcie + "/" + d.type) + " -> " + quote(g.pcie) +
				    " [style=dashed, color=\"#c62828\", fontcolor=\"#c62828\", constraint=false, label=" +
				    quote(std::to_string(d.distance)) + "];");

	std::ostringstream out;
	out << "digraph pcie {\n"
	       "  graph [rankdir=TB, ordering=out, fontname=\"Helvetica\", label=\"PCIe topology (orvex-extra)\", labelloc=t];\n"
	       "  node [fontname=\"Helvetica\", fontsize=10, shape=box, style=\"rounded,filled\", fillcolor=white];\n"
	       "  edge [arrowhead=none];\n";
	// Graphviz's clusters trip over the affinity edges that cross them, so
	// a tree is kept together by the order of its nodes alone.
	for (const auto &[top, lines] : trees)
		for (const auto &l : lines)
			out << "  " << l << "\n";
	for (const auto &e : edges)
		out << "  " << e << "\n";
	out << "}\n";
	return out.str();
}

} // namespace cli

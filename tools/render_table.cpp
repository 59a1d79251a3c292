// The topology as a table: GPUs, then storage devices against GPUs (the
// distance where a GPU is one of the nearest, N where it shares the CPU
// affinity), then the configured directories.
#include <sstream>

#include "text_grid.h"
#include "topology_model.h"

namespace cli {

namespace {

// For an HCA the text is its hca_type, followed by "guid X" when a node GUID is present, with a
// separating space only if the type text is not empty. Any other device type gets its model. For
// example, an empty hca_type and GUID "ab" give "guid ab".
std::string describe(const DiskInfo &d)
{
	std::string text = d.type == "hca" ? d.hca_type : d.model;
	if (d.type == "hca" && !d.node_guid.empty())
		text += (text.empty() ? "" : " ") + std::string("guid ") + d.node_guid;
	return text;
}

} // namespace

std::string render_table(const Topology &t)
{
	std::ostringstream out;
	if (t.gpus.empty())
	{
		out << "No GPUs found.\n";
	}
	else
	{
		TextGrid g;
		g.row({"GPU", "PCIe", "Name", "UUID"});
		for (const auto &gpu : t.gpus)
			g.row({"GPU" + std::to_string(gpu.index), gpu.pcie, gpu.name, gpu.uuid});
		out << g.str();
	}
	// This blank line separates the GPU section from the storage section whether or not any GPUs
	// were found.
	out << '\n';
	if (t.disks.empty())
	{
		out << "No NVMe or InfiniBand devices found.\n";
	}
	else
	{
		TextGrid g;
		// The header is "Storage", then one column per GPU in report order, then six fixed
		// columns. Each data row pushes its cells in the same order so that the columns line up.
		std::vector<std::string> head = {"Storage"};
		for (const auto &gpu : t.gpus)
			head.push_back("GPU" + std::to_string(gpu.index));
		for (const char *h : {"Type", "PCIe", "Distance", "Optimal GPUs", "NUMA GPUs", "Model"})
			head.push_back(h);
		g.row(head);
		for (const auto &d : t.disks)
		{
			std::vector<std::string> r = {d.name};
			for (const auto &gpu : t.gpus)
			{
				// An index outside 0..63 has no bit in the 64-bit masks, so its cell stays "-".
				// For example, index 3 gives bit 8; with 8 set in both masks and distance 2, the
				// cell is "2 N".
				uint64_t bit = gpu.index >= 0 && gpu.index < 64 ? 1ULL << gpu.index : 0;
				std::string cell;
				if (d.optimal_gpus & bit)
					cell = std::to_string(d.distance);
				if (d.numa_gpus & bit)
					cell += cell.empty() ? "N" : " N";
				r.push_back(cell.empty() ? "-" : cell);
			}
			r.push_back(d.type);
			r.push_back(d.pcie);
			// A negative distance is shown as "none"; the reader stores -1 when the report gives
			// no distance.
			r.push_back(d.distance < 0 ? "none" : std::to_string(d.distance));
			r.push_back(format_gpu_set(d.optimal_gpus));
			r.push_back(format_gpu_set(d.numa_gpus));
			r.push_back(describe(d));
			g.row(r);
		}
		out << g.str();
		// The legend explains per-GPU cells, so it is printed only when there are GPU columns.
		if (!t.gpus.empty())
			out << "\nLegend: a number is the PCIe distance to that GPU, one of the nearest to the\n"
			       "device; N: same CPU affinity (NUMA node); -: neither.  GPUn is the library's\n"
			       "own number (gpuN in --config), not nvidia-smi's or CUDA's: match GPUs by PCIe\n"
			       "address or UUID.  Block devices on local NVMe (partitions, md and device-mapper\n"
			       "volumes over them) are capable: they take these sets; others get no GPUs (see\n"
			       "gpus PATH).\n";
	}
	if (!t.dirs.empty())
	{
		out << "\nConfigured directories:\n";
		TextGrid g;
		for (const auto &d : t.dirs)
			g.row({"  " + d.dir, "GPUs " + format_gpu_set(d.optimal_gpus)});
		out << g.str();
	}
	return out.str();
}

} // namespace cli

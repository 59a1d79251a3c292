// Sample machines in tests: where the built ones are, writing one with block
// devices bound to real device numbers, running a topology build in a
// process of its own (a process builds its topology once), and goldens.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvex_machines {

// <build>/testbed/machines/<machine>, written by the build.
std::string built_sample(const std::string &machine);

// The built machines (sample_machines.h) that have a golden report: all of
// them; and those with a golden PCIe forest: all but the ones whose topology
// comes from the nvidia-fs table, which has no tree.
std::vector<const char *> machines_with_reports();
std::vector<const char *> machines_with_forests();
// A machine's name as a test name: "real-ve8" gives "real_ve8".
std::string test_name_of(const std::string &machine);

// Writes `machine` into `out` with genmachine.py; each bind reads
// "DEV=MAJ:MIN".  Throws when the generator fails.
void generate(const std::string &machine, const std::string &out,
	      const std::vector<std::string> &binds = {});

// "DEV=MAJ:MIN" with the device number of the file system that holds path.
std::string bind_to_file(const std::string &device, const std::string &path);

// Runs fn in a forked child and returns what it returned; a child that dies
// or throws gives a text starting with "child failed".
std::string in_child(const std::function<std::string()> &fn);

// Builds the topology of the sample at root (ORVEX_EXTRA_FSROOT) with the
// given manual configuration, in the calling process: the JSON report, or
// "null: " and the error message.
std::string build_report(const std::string &root, const char *config = nullptr);

// Files of tests/pcie/machines/golden (reports are stored followed by a newline).
std::string golden_path(const std::string &file);
std::string read_golden(const std::string &file);
// True when ORVEX_UPDATE_GOLDEN=1 asks the tests to rewrite their goldens.
bool updating_goldens();
void write_golden(const std::string &file, const std::string &text);

} // namespace orvex_machines

// orvex-extra: argument parsing, --help and subcommand dispatch.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cli.h"
#include "loader.h"
#include "orvex_extra.h"

#ifndef ORVEX_TOOL_VERSION
// Printed by print_version() when the build defines no version string.
#define ORVEX_TOOL_VERSION "unknown"
#endif

namespace cli {

// Prefix of every error line that main() prints; main_checked() changes it to "orvex-extra NAME"
// once the subcommand is known, and message_prefix() hands it to the loader for the library's
// report callback.
static std::string g_prefix = "orvex-extra";

// Throws a Failure, which main() catches, prints with the prefix and turns into the exit status
// EXIT_FAILED.
void fail(const std::string &what)
{
	throw Failure(EXIT_FAILED, what);
}
// Same as fail(), but the exit status is EXIT_USAGE, for bad command lines.
void usage_error(const std::string &what)
{
	throw Failure(EXIT_USAGE, what);
}

// A flag given without a value (such as --json) is stored as "", so it returns "" rather than the
// fallback; only an absent option yields the fallback.
std::string Args::get(const std::string &name, const std::string &fallback) const
{
	auto it = values.find(name);
	return it == values.end() ? fallback : it->second;
}

// Accepts only a whole decimal number: "12x" leaves end at 'x', an out-of-range value sets errno,
// and a leading '-' is refused because strtoull would otherwise wrap "-1" to the largest value.
unsigned long long parse_count(const std::string &text, const char *what)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(text.c_str(), &end, 10);
	if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0)
		usage_error(std::string("bad ") + what + " '" + text + "'");
	return v;
}

// isatty() returns 1 only for a terminal; commands use this to pick a table over JSON.
bool stdout_is_terminal()
{
	return isatty(STDOUT_FILENO) == 1;
}
const std::string &message_prefix()
{
	return g_prefix;
}

// Built once on first call; an entry with a null value takes no argument, and parse() looks these
// up before the command's own options.
const std::vector<OptionSpec> &common_options()
{
	static const std::vector<OptionSpec> options = {
	    {"platform", "auto|standin|real",
	     "GPU, cuFile and kernel driver to load: the machine's (real), or the simulated stand-ins of a build tree (standin); auto takes the stand-ins only when run from the build tree on a machine without a CUDA driver (env ORVEX_EXTRA_PLATFORM)"},
	    {"cuda-driver", "PATH", "the CUDA driver library to load (env ORVEX_EXTRA_CUDA_DRIVER)"},
	    {"library", "PATH", "the liborvex_extra.so.1 to load (env ORVEX_EXTRA_LIBRARY)"},
	    {"root", "DIR",
	     "read sysfs and procfs below DIR: a sample machine or a snapshot (env ORVEX_EXTRA_FSROOT)"},
	    {"verbose", nullptr, "-v: the library's info reports; -vv: also its debug reports"},
	    {"help", nullptr, "show this help"},
	    {"version", nullptr, "print the tool's version and the library interface it was built for"},
	};
	return options;
}

// Each entry holds the name, synopsis, summary, details, the command's own options and the
// function that runs it; main_checked() finds a command here by exact name.
const std::vector<Command> &commands()
{
	static const std::vector<Command> table = {
	    {"info",
	     "[FILE...]",
	     "build information and what each transport would do here",
	     "With files: whether cuFile reads each one directly or through the VFS fallback, and why.",
	     {},
	     run_info},
	    {"topology",
	     "[--format json|table|dot|png|svg] [--config TEXT | --report FILE] [--output FILE]",
	     "GPUs and storage devices with distances and GPU sets, or a picture of the PCIe forest",
	     "The JSON report is printed exactly as the library returns it (the default when the output is not a terminal); the table is the default on a terminal. png and svg need Graphviz.",
	     {{"format", "FORMAT", "json, table, dot, png or svg"},
	      {"config", "TEXT", "the manual configuration, e.g. 'nvme0=gpu0:gpu1,/data=gpu2'"},
	      {"report", "FILE",
	       "show a JSON report saved earlier (- for standard input) instead of building one"},
	      {"output", "FILE", "write to FILE instead of standard output"}},
	     run_topology},
	    {"gpus",
	     "[--policy optimal|numa|system] [--config TEXT] PATH...",
	     "the GPU set of each path, with the reason",
	     "",
	     {{"policy", "POLICY", "optimal (default), numa or system"},
	      {"config", "TEXT", "the manual configuration"}},
	     run_gpus},
	    {"read",
	     "[--transport T] [--pages RANGES] FILE",
	     "read page ranges into GPU memory and verify them against the file",
	     "RANGES is a comma-separated list of pages: N, FIRST-LAST or FIRST+COUNT (default: the whole file). Transports: cufile (default), cufile_async (also written cufile-async), nvme_vorna, vfs.",
	     {{"transport", "T", "cufile, cufile_async, nvme_vorna or vfs"},
	      {"pages", "RANGES", "the pages to read"}},
	     run_read},
	    {"bench",
	     "[--transports LIST] [--chunk-pages N] [--iterations N] [--baseline B] [--json] FILE",
	     "throughput of each transport against a plain pread baseline",
	     "Every iteration is timed on its own: the table shows the median and the spread. The baseline reads with O_DIRECT by default (cold when the file system refuses it); cold drops the file from the page cache before every iteration of every reader; page-cache reads what is cached. On the stand-in platform every transport is labelled simulated.",
	     {{"transports", "LIST", "comma-separated transports (default: all that are available)"},
	      {"chunk-pages", "N", "pages per chunk of the I/O vector (default 256)"},
	      {"iterations", "N", "reads of the whole file per transport (default 3, at most 1000)"},
	      {"baseline", "B", "direct (default), cold or page-cache"},
	      {"json", nullptr, "print one JSON object instead of the table"}},
	     run_bench},
	    {"cloud",
	     "[aws|azure|oci|gcp]",
	     "the VM signature, or one vendor's machine type, image and instance",
	     "Without a vendor: the signature, then what the DMI data showed and whom the probe asked, and why.",
	     {},
	     run_cloud},
	    {"cufile",
	     "props | set NAME=VALUE",
	     "cuFile driver properties, or change one setting",
	     "Settable names: poll_mode, poll_threshold_size, max_direct_io_size, max_cache_size, max_pinned_memory_size.",
	     {{"json", nullptr, "props: print the JSON line even on a terminal"}},
	     run_cufile},
	    {"snapshot",
	     "[--with-serials] DIR",
	     "copy the sysfs and procfs files topology discovery reads into DIR, for --root DIR later",
	     "Links are kept as links. The snapshot holds PCI devices, block devices, NVMe and InfiniBand classes, CPU affinities, the NVIDIA driver files and the DMI identification the cloud probe reads, without the serial numbers and the UUID that identify the machine.",
	     {{"with-serials", nullptr,
	       "also copy product_serial, board_serial, chassis_serial and product_uuid"}},
	     run_snapshot},
	};
	return table;
}

// Options are shown as "--name VALUE" in a 28-character column, except verbose, which is shown by
// its short forms.
static void print_options(FILE *out, const std::vector<OptionSpec> &options)
{
	for (const auto &o : options)
	{
		std::string left = std::string("--") + o.name;
		if (o.value)
			left += std::string(" ") + o.value;
		if (std::strcmp(o.name, "verbose") == 0)
			left = "-v, -vv";
		fprintf(out, "  %-28s %s\n", left.c_str(), o.help);
	}
}

// Goes to stdout for --help and to stderr when no subcommand was given, which is a usage error.
static void print_overview(FILE *out)
{
	fprintf(out, "usage: orvex-extra [OPTIONS] SUBCOMMAND [ARGS]\n\n"
	             "Shows what liborvex_extra sees on this machine: transports, PCIe topology,\n"
	             "GPU affinity of paths, reads into GPU memory, cuFile settings, the cloud VM.\n\n"
	             "subcommands:\n");
	for (const auto &c : commands())
		fprintf(out, "  %-10s %s\n", c.name, c.summary);
	fprintf(out, "\noptions (accepted before or after the subcommand):\n");
	print_options(out, common_options());
	fprintf(out, "\n'orvex-extra SUBCOMMAND --help' describes a subcommand.\n");
}

// Needs no library: the version of the tool and of the interface it calls.
static int print_version()
{
	// Loads no library, so it works even where liborvex_extra or the CUDA driver is missing.
	printf("orvex-extra %s (interface %d)\n", ORVEX_TOOL_VERSION, ORVEX_EXTRA_API_VERSION);
	return 0;
}

// The details text is printed only when non-empty; the table must hold "" and never a null pointer
// there.
static void print_command_help(const Command &c)
{
	printf("usage: orvex-extra %s %s\n\n%s.\n", c.name, c.synopsis, c.summary);
	if (*c.details)
		printf("%s\n", c.details);
	if (!c.options.empty())
	{
		printf("\noptions:\n");
		print_options(stdout, c.options);
	}
	printf("\ncommon options:\n");
	print_options(stdout, common_options());
}

// Returns a pointer into specs, which stays valid because both option lists are static.
static const OptionSpec *find_option(const std::vector<OptionSpec> &specs, const std::string &name)
{
	for (const auto &o : specs)
		if (name == o.name)
			return &o;
	return nullptr;
}

// Parses argv[first..]: options of the command (or only the common ones
// before the subcommand), "--" ending options, -v and -vv anywhere.
static void parse(Args &args, const Command *cmd, const std::vector<std::string> &argv, size_t &i,
                  bool stop_at_positional)
{
	// Example: "--root /x topology --format=json -v": the first call takes --root and its value,
	// then stops at "topology" with i = 2; the second call starts after the name and reads the
	// inline json value and one level of verbosity.
	for (; i < argv.size(); i++)
	{
		const std::string &a = argv[i];
		if (a == "--")
		{
			// Every word after "--" is positional, even one starting with a dash, and i is left at
			// the end so no caller parses further.
			args.positional.insert(args.positional.end(), argv.begin() + i + 1, argv.end());
			i = argv.size();
			return;
		}
		if (a == "-v" || a == "-vv" || a == "--verbose")
		{
			// Counts accumulate, so "-v -vv" gives 3; load_library() caps the level at 2.
			args.verbosity += a == "-vv" ? 2 : 1;
			continue;
		}
		if (a == "-h")
		{
			args.values["help"] = "";
			continue;
		}
		// A lone "-" also counts as a word here, so it can name standard input.
		if (a.size() < 2 || a[0] != '-')
		{
			// In the first pass the first word that is not an option is the subcommand, and i is
			// left pointing at it.
			if (stop_at_positional)
				return;
			args.positional.push_back(a);
			continue;
		}
		// Single-dash options other than -v, -vv and -h are refused.
		if (a.compare(0, 2, "--") != 0)
			usage_error("unknown option '" + a + "'");
		std::string name = a.substr(2), value;
		bool inline_value = false;
		if (auto eq = name.find('='); eq != std::string::npos)
		{
			value = name.substr(eq + 1);
			name.resize(eq);
			inline_value = true;
		}
		const OptionSpec *spec = find_option(common_options(), name);
		// Before the subcommand cmd is null, so a command-specific option written there is
		// reported as unknown.
		if (!spec && cmd)
			spec = find_option(cmd->options, name);
		if (!spec)
			usage_error("unknown option '--" + name + "'");
		if (spec->value && !inline_value)
		{
			if (i + 1 >= argv.size())
				usage_error("option '--" + name + "' needs a value");
			// The next word is taken as the value even when it starts with a dash.
			value = argv[++i];
		}
		else if (!spec->value && inline_value)
		{
			usage_error("option '--" + name + "' takes no value");
		}
		// A repeated option keeps its last value.
		args.values[name] = value;
	}
}

static int main_checked(int argc, char **argv)
{
	std::vector<std::string> words(argv + 1, argv + argc);
	Args args;
	size_t i = 0;
	parse(args, nullptr, words, i, true);
	// --version wins unless --help is also present, and needs no subcommand.
	if (args.has("version") && !args.has("help"))
		return print_version();
	if (i >= words.size())
	{
		if (args.has("help"))
		{
			print_overview(stdout);
			return 0;
		}
		print_overview(stderr);
		return EXIT_USAGE;
	}
	const std::string &name = words[i++];
	const Command *cmd = nullptr;
	for (const auto &c : commands())
		if (name == c.name)
			cmd = &c;
	if (!cmd)
		usage_error("unknown subcommand '" + name + "' (see orvex-extra --help)");
	// Set before the second parse so that its usage errors already name the subcommand.
	g_prefix = std::string("orvex-extra ") + cmd->name;
	parse(args, cmd, words, i, false);
	// --help after the subcommand, or anywhere once a subcommand is given, shows that command's
	// help instead of running it.
	if (args.has("help"))
	{
		print_command_help(*cmd);
		return 0;
	}
	if (args.has("version"))
		return print_version();
	// The command receives the positional words and every option value gathered by both passes.
	return cmd->run(args);
}

} // namespace cli

int main(int argc, char **argv)
{
	cli::remember_argv(argv);
	try
	{
		return cli::main_checked(argc, argv);
	}
	catch (const cli::Failure &f)
	{
		// Flushing before writing to stderr keeps output already produced ahead of the error line.
		fflush(stdout);
		if (*f.what()) // empty: the library has reported the error already
			fprintf(stderr, "%s: %s\n", cli::g_prefix.c_str(), f.what());
		return f.status;
	}
	catch (const std::exception &e)
	{
		fflush(stdout);
		// Other exceptions, such as the runtime_error that parse_json() throws, are reported with
		// the same prefix and end with EXIT_FAILED.
		fprintf(stderr, "%s: %s\n", cli::g_prefix.c_str(), e.what());
		return cli::EXIT_FAILED;
	}
}

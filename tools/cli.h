// What every subcommand of orvex-extra shares: parsed arguments, the
// one-line failure that ends the tool, and the subcommand table.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// Exit statuses: a failed operation, input the tool refuses to act on, and
// a machine without the platform asked for (no CUDA driver).
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_PLATFORM = 3;

// Ends the tool: main() prints "orvex-extra[ SUBCOMMAND]: <what>" once and
// exits with the status.
struct Failure : std::runtime_error
{
	int status;
	Failure(int status_, const std::string &what) : std::runtime_error(what), status(status_) {}
};
[[noreturn]] void fail(const std::string &what);
[[noreturn]] void usage_error(const std::string &what);

struct OptionSpec
{
	const char *name;  // long name without "--"
	const char *value; // placeholder of its value, or nullptr for a flag
	const char *help;
};

struct Args
{
	std::map<std::string, std::string> values; // options given, by long name
	std::vector<std::string> positional;
	int verbosity = 0;

	bool has(const std::string &name) const { return values.count(name) != 0; }
	std::string get(const std::string &name, const std::string &fallback = "") const;
};

struct Command
{
	const char *name;
	const char *synopsis; // after "orvex-extra NAME"
	const char *summary;  // one line for the overview
	const char *details;  // paragraph for NAME --help, may be empty
	std::vector<OptionSpec> options;
	int (*run)(const Args &args);
};

const std::vector<Command> &commands();
// Options every subcommand accepts (platform choice, root, verbosity).
const std::vector<OptionSpec> &common_options();

// The subcommands, one file each.
int run_info(const Args &);
int run_topology(const Args &);
int run_gpus(const Args &);
int run_read(const Args &);
int run_bench(const Args &);
int run_cloud(const Args &);
int run_cufile(const Args &);
int run_snapshot(const Args &);

// Parses an unsigned decimal number or fails with "bad NAME 'TEXT'".
unsigned long long parse_count(const std::string &text, const char *what);
bool stdout_is_terminal();
// "orvex-extra SUBCOMMAND": what the tool's and the library's lines start with.
const std::string &message_prefix();

} // namespace cli

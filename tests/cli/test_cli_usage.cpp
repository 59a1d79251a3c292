// orvex-extra's help, and its one-line refusals of bad input.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

// The overview must list each of these as a line beginning with two spaces and the name, and each
// must answer --help.
const char *const kSubcommands[] = {"info", "topology", "gpus", "read", "bench", "cloud", "cufile", "snapshot"};

TEST(CliHelp, OverviewListsEverySubcommand)
{
	// Help goes to stdout with status 0 and nothing on stderr.
	ToolResult r = run_tool({"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *name : kSubcommands)
		EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
	EXPECT_EQ(r.err, "");
}

TEST(CliHelp, NoSubcommandPrintsUsageAndFails)
{
	// With no subcommand, usage goes to stderr with status 2, the same status as other bad input.
	ToolResult r = run_tool({});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("usage: orvex-extra"), std::string::npos);
}

TEST(CliHelp, EverySubcommandHasHelp)
{
	for (const char *name : kSubcommands) {
		ToolResult r = run_tool({name, "--help"});
		EXPECT_EQ(r.status, 0) << name;
		// Each help text begins with that subcommand's own usage line and mentions the verbosity
		// flags.
		EXPECT_EQ(r.out.rfind(std::string("usage: orvex-extra ") + name, 0), 0u) << r.out;
		EXPECT_NE(r.out.find("-v, -vv"), std::string::npos) << name;
	}
}

TEST(CliHelp, VersionNeedsNoLibrary)
{
	for (const char *where : {"before", "after"}) {
		// --version is tried both before and after a subcommand.
		ToolResult r = run_tool(std::string(where) == "before" ? std::vector<std::string>{"--version", "info"}
		                                                       : std::vector<std::string>{"read", "--version"},
		                        {"ORVEX_EXTRA_LIBRARY=/nonexistent/liborvex_extra.so.1"});
		EXPECT_EQ(r.status, 0) << where << ": " << r.err;
		EXPECT_EQ(r.out.rfind("orvex-extra 1.", 0), 0u) << r.out;
		// The interface number is matched as printed, without interpreting it.
		EXPECT_NE(r.out.find(" (interface 20250316)\n"), std::string::npos) << r.out;
		EXPECT_EQ(r.err, "") << where;
	}
}

// The real platform only when asked: without a CUDA driver the tool says
// so, with its own status, before it starts the library.
TEST(CliPlatform, RealPlatformWithoutADriver)
{
	// This test links the stand-in driver, which has its own reset call.
	if (void *h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
		// A loaded libcuda.so.1 without the test-bed reset symbol is taken as a real driver. The
		// test cannot simulate a missing driver there, so it skips.
		bool real = dlsym(h, "orvex_testbed_cuda_reset") == nullptr;
		dlclose(h);
		if (real)
			GTEST_SKIP() << "this machine has a CUDA driver";
	}
	// Both commands need the driver. The message is the same for both, prefixed with the
	// subcommand name, and the status is 3.
	const std::vector<std::string> commands[] = {{"info"}, {"cufile", "props"}};
	for (const auto &command : commands) {
		std::vector<std::string> args = {"--platform", "real"};
		args.insert(args.end(), command.begin(), command.end());
		ToolResult r = run_tool(args);
		EXPECT_EQ(r.status, 3) << command[0] << ": " << r.err;
		EXPECT_EQ(r.err, "orvex-extra " + command[0] +
		                     ": no CUDA driver on this machine (libcuda.so.1 is not installed): install the "
		                     "NVIDIA driver, or pass --cuda-driver PATH\n");
		EXPECT_EQ(r.out, "") << command[0];
	}
}

struct BadInput
{
	// The command line, without the tool name.
	std::vector<std::string> args;
	// 1 in the rows where a named file cannot be opened or is not a regular file, and 2 in every
	// other row.
	int status;
	std::string message; // expected in the one line on standard error
};

// Refusals the tool makes before loading anything.
TEST(CliBadInput, OneLineAndExitStatus)
{
	TempDir dir;
	// With 4096-byte pages the file holds pages 0-2, so "3-5" (shown as 3+3) starts past the end.
	std::string file = dir.write_file("data", std::string(3 * 4096, 'x'));
	std::string full = dir.path() + "/full";
	// The directory holds one file, so snapshot refuses it as not empty.
	put_file(full + "/something", "x");
	// Opening a FIFO would block until a writer came: it is refused first.
	std::string fifo = dir.path() + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Rows cover a reversed range ("5-2"), a zero count ("0+0"), an empty element after a comma
	// (shown as ''), a start at the largest 32-bit value plus 2, and case-sensitive policy names
	// ("Optimal").
	const BadInput cases[] = {
		{{"frobnicate"}, 2, "orvex-extra: unknown subcommand 'frobnicate'"},
		{{"--frob", "info"}, 2, "orvex-extra: unknown option '--frob'"},
		{{"info", "--format", "json"}, 2, "orvex-extra info: unknown option '--format'"},
		{{"info", dir.path() + "/missing"}, 1, "orvex-extra info: cannot open '" + dir.path() + "/missing'"},
		{{"topology", "extra"}, 2, "orvex-extra topology: unexpected argument 'extra'"},
		{{"topology", "--format", "html"}, 2, "unknown format 'html'"},
		{{"topology", "--format"}, 2, "option '--format' needs a value"},
		{{"gpus", "--policy", "closest", "/"}, 2, "unknown policy 'closest' (optimal, numa or system)"},
		{{"gpus", "--policy", "Optimal", "/"}, 2, "unknown policy 'Optimal'"},
		{{"gpus"}, 2, "expected at least one PATH"},
		{{"read"}, 2, "expected one FILE"},
		{{"read", dir.path() + "/missing"}, 1, "cannot open '" + dir.path() + "/missing': No such file or directory"},
		{{"read", dir.path()}, 1, "is not a regular file"},
		{{"read", fifo}, 1, "orvex-extra read: '" + fifo + "' is not a regular file"},
		{{"read", "/dev/zero"}, 1, "orvex-extra read: '/dev/zero' is not a regular file"},
		{{"info", fifo}, 1, "orvex-extra info: '" + fifo + "' is not a regular file"},
		{{"bench", fifo}, 1, "orvex-extra bench: '" + fifo + "' is not a regular file"},
		{{"read", "--transport", "dma", file}, 2, "unknown transport 'dma' (cufile, cufile_async, nvme_vorna or vfs)"},
		{{"read", "--pages", "5-2", file}, 2, "bad page range '5-2'"},
		{{"read", "--pages", "0+0", file}, 2, "bad page range '0+0'"},
		{{"read", "--pages", "1,x", file}, 2, "bad page range 'x'"},
		{{"read", "--pages", "1,", file}, 2, "bad page range ''"},
		{{"read", "--pages", "-3", file}, 2, "bad page range '-3'"},
		{{"read", "--pages", "4294967295+2", file}, 2, "bad page range '4294967295+2'"},
		{{"read", "--pages", "3-5", file}, 2, "page range 3+3 starts past the end"},
		{{"bench", "--iterations", "0", file}, 2, "must be at least 1"},
		{{"bench", "--chunk-pages", "lots", file}, 2, "bad chunk size 'lots'"},
		{{"cloud", "AWS"}, 2, "unknown cloud vendor 'AWS' (aws, azure, oci or gcp)"},
		{{"cufile"}, 2, "expected 'props' or 'set NAME=VALUE'"},
		{{"cufile", "get"}, 2, "unknown cufile action 'get'"},
		{{"cufile", "set", "poll_mode"}, 2, "expected NAME=VALUE, got 'poll_mode'"},
		{{"snapshot"}, 2, "expected one DIR"},
		{{"snapshot", full}, 2, "is not empty"},
		{{"--root", dir.path() + "/nowhere", "topology"}, 2, "no such directory"},
		{{"--platform", "gpu", "info"}, 2, "unknown platform 'gpu'"},
	};
	for (const auto &c : cases) {
		ToolResult r = run_tool(c.args);
		// For the failure messages: the first one or two arguments identify the row.
		std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
		EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
		auto lines = r.err_lines();
		ASSERT_EQ(lines.size(), 1u) << what << ": " << r.err;
		// Every error line, whatever the subcommand, starts with the tool's name.
		EXPECT_EQ(lines[0].rfind("orvex-extra", 0), 0u) << lines[0];
		EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
		// A refusal prints nothing to stdout.
		EXPECT_EQ(r.out, "") << what;
	}
}

} // namespace

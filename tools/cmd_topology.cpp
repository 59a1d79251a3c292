// orvex-extra topology: the library's JSON report, a table, or a picture.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "loader.h"
#include "reports.h"
#include "topology_model.h"

extern char **environ;

namespace cli {

// Writes to standard output when no --output is given, otherwise replaces the named file; a failed
// flush is the only write error reported.
static void write_text(const std::string &text, const std::string &output)
{
	if (output.empty())
	{
		fwrite(text.data(), 1, text.size(), stdout);
		return;
	}
	std::ofstream out(output, std::ios::binary);
	out << text;
	if (!out.flush())
		fail("cannot write '" + output + "': " + strerror(errno));
}

// Graphviz renders the DOT text; its messages go to standard error.
static void run_graphviz(const std::string &format, const std::string &dot,
                         const std::string &output)
{
	// The child reads the DOT text from the pipe's read end as its standard input; closing the
	// write end in the child lets dot see end of input once the parent closes its own copy.
	int fds[2];
	if (pipe(fds) != 0)
		fail(std::string("pipe: ") + strerror(errno));
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
	posix_spawn_file_actions_addclose(&actions, fds[1]);
	std::string type = "-T" + format;
	std::vector<const char *> argv = {"dot", type.c_str()};
	if (!output.empty())
	{
		argv.push_back("-o");
		argv.push_back(output.c_str());
	}
	argv.push_back(nullptr);
	pid_t pid;
	// posix_spawnp searches PATH and returns the error number itself rather than setting errno, so
	// rc is what goes to strerror.
	int rc =
	    posix_spawnp(&pid, "dot", &actions, nullptr, const_cast<char **>(argv.data()), environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent only writes, so its read end is closed as soon as the child exists.
	close(fds[0]);
	if (rc != 0)
	{
		close(fds[1]);
		fail(rc == ENOENT ? "Graphviz is not installed (no 'dot' in PATH); use --format dot"
		                  : std::string("cannot run dot: ") + strerror(rc));
	}
	// Writes may be partial, so the loop resumes at done; it stops on a failed or zero write and
	// leaves the verdict to dot's exit status.
	for (size_t done = 0; done < dot.size();)
	{
		ssize_t n = write(fds[1], dot.data() + done, dot.size() - done);
		if (n <= 0)
			break;
		done += size_t(n);
	}
	close(fds[1]);
	int status = 0;
	// Retried when a signal interrupts the wait, so a signal does not cut the wait short.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
	{
	}
	// Death by a signal or any non-zero exit counts as a failed render.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		fail("dot could not render the graph");
}

// A report saved earlier (from a host's log, say): shown without loading
// the library.
static std::string read_report(const Args &args)
{
	if (args.has("config"))
		usage_error("--config applies to a topology the library builds, not to --report");
	std::string path = args.get("report");
	// "-" reads the report from standard input through /dev/stdin.
	std::ifstream in(path == "-" ? "/dev/stdin" : path, std::ios::binary);
	if (!in)
		fail("cannot open '" + path + "': " + strerror(errno));
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// Trailing line ends are stripped so that the json format adds back exactly one newline.
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.pop_back();
	return text;
}

static std::string build_report(const Args &args)
{
	const Library &lib = load_library(args);
	std::string config = args.get("config");
	InputCheck config_check("apply_manual_config", "bad --config");
	// Without --config the library gets a null pointer; the returned string is copied and then
	// released with free().
	char *report =
	    LIB_CALL(lib, orvex_init_optimal_gpus)(args.has("config") ? config.c_str() : nullptr);
	if (!report)
		lib.failed("orvex_init_optimal_gpus");
	std::string text = report;
	free(report);
	return text;
}

int run_topology(const Args &args)
{
	if (!args.positional.empty())
		usage_error("unexpected argument '" + args.positional[0] + "'");
	// A terminal gets the table by default, a pipe or file the raw JSON.
	std::string format = args.get("format", stdout_is_terminal() ? "table" : "json");
	if (format != "json" && format != "table" && format != "dot" && format != "png" &&
	    format != "svg")
		usage_error("unknown format '" + format + "' (json, table, dot, png or svg)");
	std::string output = args.get("output");
	// Refused only when the png bytes would go to the terminal.
	if (format == "png" && output.empty() && stdout_is_terminal())
		usage_error("a png picture needs --output FILE or a redirected output");

	std::string text = args.has("report") ? read_report(args) : build_report(args);

	// JSON is passed through as read or built, without being parsed; only the other formats turn
	// the text into a Topology.
	if (format == "json")
	{
		write_text(text + "\n", output);
		return 0;
	}
	Topology topo = topology_from_report(text);
	if (format == "table")
		write_text(render_table(topo), output);
	else if (format == "dot")
		write_text(render_dot(topo, apply_root(args)), output);
	else
		run_graphviz(format, render_dot(topo, apply_root(args)), output);
	return 0;
}

} // namespace cli

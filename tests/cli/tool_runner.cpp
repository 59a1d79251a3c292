// Running the tool and building small machines for it.
#include "tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

// The environment this process inherited; run_tool copies from it each entry that extra_env does
// not override.
extern char **environ;

namespace orvex_test {

// Splits err at each newline with getline. "a\nb\n" gives {"a", "b"} with no empty last entry. A
// last line without a newline is kept, and an empty err gives no lines.
std::vector<std::string> ToolResult::err_lines() const
{
	std::vector<std::string> lines;
	std::istringstream in(err);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

ToolResult run_tool(const std::vector<std::string> &args, const std::vector<std::string> &extra_env)
{
	// The child's output goes to files in a temporary directory and is read back only after the
	// child has exited, so the parent never has to drain a pipe while it waits.
	TempDir dir;
	std::string out = dir.path() + "/out", err = dir.path() + "/err";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// Standard input is /dev/null, so a read by the tool sees end of file at once instead of
	// waiting on the test's terminal.
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::vector<std::string> words = {ORVEX_TOOL_PATH};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// argv points into the strings of words, so words must stay alive and unchanged until
	// posix_spawn has returned.
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	// extra_env replaces inherited variables of the same name.
	auto overridden = [&](const std::string &entry) {
		// The name keeps its '=', so "PATH=/x" in extra_env replaces an inherited "PATH=..." but
		// not "PATHS=...".
		std::string name = entry.substr(0, entry.find('=') + 1);
		for (const auto &e : extra_env)
			if (e.compare(0, name.size(), name) == 0)
				return true;
		return false;
	};
	std::vector<std::string> env_words;
	for (char **e = environ; *e; e++)
		if (!overridden(*e))
			env_words.push_back(*e);
	env_words.insert(env_words.end(), extra_env.begin(), extra_env.end());
	std::vector<char *> envp;
	for (auto &e : env_words)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	pid_t pid;
	// posix_spawn runs ORVEX_TOOL_PATH as given, with no PATH search, and reports failure as a
	// returned error number rather than through errno.
	int rc = posix_spawn(&pid, ORVEX_TOOL_PATH, &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		throw std::runtime_error("cannot run " ORVEX_TOOL_PATH);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	ToolResult r;
	// Follows the shell convention: a normal exit gives its own code, and a kill by signal 9 gives
	// 128 + 9 = 137.
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	r.out = read_file(out);
	r.err = read_file(err);
	return r;
}

void LibraryToolTest::SetUp()
{
	if (!in_private_netns())
		GTEST_SKIP() << "runs only inside a private network namespace (scripts/netns.sh)";
}

void put_file(const std::string &path, const std::string &content)
{
	// Creates each parent directory from the top down and ignores mkdir's result, so directories
	// that already exist are fine. The search starts at index 1 so a leading '/' never yields an
	// empty path; "/a/b/f" makes "/a" and then "/a/b".
	for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
		mkdir(path.substr(0, pos).c_str(), 0755);
	std::ofstream(path, std::ios::binary) << content;
}

void make_small_machine(const std::string &root)
{
	std::string rc = root + "/sys/devices/pci0000:00";
	put_file(rc + "/pci_bus/0000:00/cpuaffinity", "ff\n");
	std::string bridge = rc + "/0000:00:01.0";
	put_file(bridge + "/0000:01:00.0/vendor", "0x10de\n");
	put_file(root + "/proc/driver/nvidia/gpus/0000:01:00.0/information",
	         "Model:           Stand-in GPU\nGPU UUID:        GPU-0001\n");
	std::string ctrl = bridge + "/0000:02:00.0/nvme/nvme0";
	put_file(ctrl + "/model", "Stand-in NVMe\n");
	put_file(ctrl + "/serial", "S0001\n");
	put_file(ctrl + "/firmware_rev", "1.0\n");
}

std::string make_sample_machine(const std::string &dir, const std::string &name,
                                const std::vector<std::string> &binds)
{
	std::string out = dir + "/" + name;
	// Only the script path and out are single-quoted. name and each bind enter the shell command
	// bare, so they must hold no spaces or shell metacharacters.
	std::string cmd = "python3 '" ORVEX_SOURCE_PATH "/testbed/machines/genmachine.py' --machine " + name +
	                  " --out '" + out + "'";
	for (const auto &b : binds)
		cmd += " --bind " + b;
	if (system((cmd + " >/dev/null").c_str()) != 0)
		throw std::runtime_error("genmachine.py failed: " + cmd);
	return out;
}

std::string device_number_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + path);
	// st_dev names the file system that holds path, whatever kind of file path itself is.
	return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

} // namespace orvex_test

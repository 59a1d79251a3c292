// Helpers for the sample-machine tests.
#include "machine_support.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "sample_machines.h"
#include "test_support.h"

// posix_spawn below hands this environment to the generator, so it sees the same variables as the
// test.
extern char **environ;

namespace orvex_machines {

std::string built_sample(const std::string &machine)
{
	return orvex_test::sample_machine(machine);
}

std::vector<const char *> machines_with_reports()
{
	// Generated machines come first, then the real ones; this order is the order of the
	// parameterised tests.
	std::vector<const char *> machines(std::begin(orvex_samples::kGenerated),
					   std::end(orvex_samples::kGenerated));
	machines.insert(machines.end(), std::begin(orvex_samples::kReal), std::end(orvex_samples::kReal));
	return machines;
}

std::vector<const char *> machines_with_forests()
{
	std::vector<const char *> machines;
	// Names are compared with strcmp, so a machine is dropped even when its pointer differs from
	// the table entry.
	for (const char *machine : machines_with_reports())
		if (std::none_of(std::begin(orvex_samples::kWithNvidiaFs), std::end(orvex_samples::kWithNvidiaFs),
				 [&](const char *nvfs) { return strcmp(nvfs, machine) == 0; }))
			machines.push_back(machine);
	return machines;
}

std::string test_name_of(const std::string &machine)
{
	std::string name = machine;
	// Parameterised test names may hold only letters, digits and underscores.
	std::replace(name.begin(), name.end(), '-', '_');
	return name;
}

void generate(const std::string &machine, const std::string &out,
	      const std::vector<std::string> &binds)
{
	// posix_spawn does not search PATH, so argv[0] must be the interpreter's path.
	std::vector<std::string> args = {ORVEX_PYTHON, ORVEX_GENMACHINE, "--machine", machine,
					 "--out", out};
	for (const auto &b : binds) {
		args.push_back("--bind");
		args.push_back(b);
	}
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	// posix_spawn returns its error number instead of setting errno, hence strerror(rc).
	int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
	if (rc != 0)
		throw std::runtime_error("posix_spawn of the generator: " + std::string(strerror(rc)));
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	// A signal or any non-zero exit counts as a failed generation.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw std::runtime_error("genmachine.py failed for " + machine);
}

std::string bind_to_file(const std::string &device, const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		throw std::runtime_error("stat " + path + ": " + strerror(errno));
	// st_dev is the device of the file system holding path, not the file itself, giving e.g.
	// "nvme4n1=259:3".
	return device + "=" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

std::string in_child(const std::function<std::string()> &fn)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "child failed: pipe";
	// The topology that fn builds stays in the child, so the parent's model is never touched.
	pid_t pid = fork();
	if (pid < 0)
		return "child failed: fork";
	if (pid == 0) {
		close(fds[0]);
		int code = 0;
		std::string out;
		try {
			out = fn();
		} catch (const std::exception &e) {
			out = std::string("child failed: ") + e.what();
			code = 1;
		}
		// The loop resumes after partial writes; a failed write exits with 3.
		for (size_t done = 0; done < out.size();) {
			ssize_t n = write(fds[1], out.data() + done, out.size() - done);
			if (n <= 0)
				_exit(3);
			done += static_cast<size_t>(n);
		}
		// _exit skips the atexit handlers and static destructors the child inherited from the test
		// process.
		_exit(code);
	}
	close(fds[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	// End of file only comes once every write end is closed, which is why the parent closed its
	// copy above; EINTR retries.
	while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			out.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	// Exit 1 still returns the child's "child failed:" text as is; only codes above 1 or a signal
	// get the status prefix.
	if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
		return "child failed: status " + std::to_string(status) + " after: " + out;
	return out;
}

std::string golden_path(const std::string &file)
{
	return std::string(ORVEX_GOLDEN_DIR) + "/" + file;
}

std::string read_golden(const std::string &file)
{
	std::ifstream in(golden_path(file), std::ios::binary);
	std::stringstream ss;
	// A golden that cannot be opened reads as an empty string, so the comparison fails instead of
	// throwing.
	ss << in.rdbuf();
	return ss.str();
}

bool updating_goldens()
{
	const char *v = getenv("ORVEX_UPDATE_GOLDEN");
	// Only the exact value "1" turns updating on.
	return v && strcmp(v, "1") == 0;
}

void write_golden(const std::string &file, const std::string &text)
{
	std::ofstream out(golden_path(file), std::ios::binary | std::ios::trunc);
	out << text;
	if (!out)
		throw std::runtime_error("cannot write " + golden_path(file));
}

} // namespace orvex_machines

// Namespace set-up and the stand-in metadata server's life in a test.
#include "metadata_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Sets up the network namespace the cloud tests run in, runs the Python metadata server inside it,
// and reads back what the server logged and what the namespace counted. enter_probe_netns must run
// first on the test's thread: the server is spawned afterwards from that thread, so it lands in
// the same namespace and listens on the address put on its loopback. The server prints "ready" to
// a pipe once it listens, and the constructor waits for that line. requests() and request_lines()
// re-read the server's tab-separated log on each call. net_counters() reads the calling thread's
// namespace counters from /proc.
extern char **environ;

namespace cloud_test {

namespace {

// Runs a command to its end; true when it exited with status 0.
bool run(const std::vector<std::string> &argv)
{
	// The char pointers point into argv's strings, so they stay valid only while argv lives;
	// posix_spawnp needs the trailing null pointer.
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid;
	// A nonzero return means no child was started, so there is nothing to wait for.
	if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
		return false;
	int status;
	// Retrying on EINTR keeps a signal from losing the child's exit status.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	// A child killed by a signal counts as a failure, just like a nonzero exit.
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string python()
{
	// Falls back to a PATH lookup, which posix_spawnp does, when /usr/bin/python3 is not
	// executable.
	return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace

std::string enter_probe_netns(bool with_metadata_address)
{
	// The outer rule first: nothing here may ever run in the machine's own
	// network namespace.
	if (!orvex_test::in_private_netns())
		return "refusing to reach the cloud probe outside a private network "
		       "namespace: run the tests through scripts/netns.sh";
	// unshare(CLONE_NEWNET) needs privilege; an effective uid of 0 is the only case accepted here.
	if (geteuid() != 0)
		return "needs root to set up a network namespace of its own";
	// The new namespace belongs to the calling thread and starts with its loopback down, which is
	// why the next step is needed.
	if (unshare(CLONE_NEWNET) != 0)
		return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
	if (!run({"ip", "link", "set", "lo", "up"}))
		return "could not bring the loopback up ('ip link set lo up')";
	// With the address on lo, connections to it stay inside this namespace, where the server
	// listens.
	if (with_metadata_address &&
	    !run({"ip", "addr", "add", "169.254.169.254/32", "dev", "lo"}))
		return "could not add 169.254.169.254/32 to the loopback";
	// An empty string means success; ProbeTest skips the test on any other text.
	return "";
}

bool LoggedRequest::has_header(const std::string &line) const
{
	// Matches the whole "Name: value" text exactly, case included.
	for (const std::string &h : headers)
		if (h == line)
			return true;
	return false;
}

bool LoggedRequest::has_header_named(const std::string &name) const
{
	// Compares the name plus a colon, ignoring case, against the start of each header, so
	// "x-token" finds "X-Token: abc".
	for (const std::string &h : headers)
		if (strncasecmp(h.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
			return true;
	return false;
}

MetadataServer::MetadataServer(const std::string &persona,
                               const std::vector<std::string> &extra_args)
	: log_(dir_.path() + "/requests.log")
{
	// log_ is already set here because dir_ is declared before it, so the path exists before the
	// server is told to write there.
	std::vector<std::string> argv = {python(), ORVEX_METADATA_SERVER, "--persona", persona,
	                                 "--log", log_};
	argv.insert(argv.end(), extra_args.begin(), extra_args.end());
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	int ready[2];
	// O_CLOEXEC keeps both ends out of the child; dup2 gives the child a copy of the write end as
	// stdout without that flag.
	if (pipe2(ready, O_CLOEXEC) != 0)
	{
		ADD_FAILURE() << "pipe2: " << strerror(errno);
		return;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
	int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent must close its write end, or read would never see end-of-file after the child
	// exits and the wait would last the full poll timeout.
	close(ready[1]);
	if (rc != 0)
	{
		// With pid_ at -1, running() is false and the destructor does nothing.
		pid_ = -1;
		close(ready[0]);
		ADD_FAILURE() << "could not start the metadata server: " << strerror(rc);
		return;
	}
	// The server says "ready" once its socket listens.
	std::string said;
	struct pollfd pfd = {ready[0], POLLIN, 0};
	char buf[64];
	// Stops at the first newline, at a poll timeout of 20 s with no data, or on a poll error.
	while (said.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0)
	{
		ssize_t n = read(ready[0], buf, sizeof(buf));
		// End-of-file or a read error means the server will say nothing more.
		if (n <= 0)
			break;
		said.append(buf, n);
	}
	close(ready[0]);
	// Only exactly "ready\n" is accepted, so bytes after the newline in the same read also count
	// as a failed start.
	if (said != "ready\n")
	{
		ADD_FAILURE() << "the metadata server did not start (said '" << said << "')";
		// Kills and reaps the child so no zombie is left, then clears pid_ so the destructor skips
		// it.
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}
}

MetadataServer::~MetadataServer()
{
	if (pid_ <= 0)
		return;
	// SIGKILL stops the server at once.
	kill(pid_, SIGKILL);
	while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
		;
}

std::vector<LoggedRequest> MetadataServer::requests() const
{
	std::vector<LoggedRequest> out;
	// Each log line is one request: method, target and then any number of headers, all separated
	// by tabs.
	std::ifstream in(log_);
	std::string line;
	while (std::getline(in, line))
	{
		std::istringstream fields(line);
		LoggedRequest req;
		std::getline(fields, req.method, '\t');
		std::getline(fields, req.target, '\t');
		for (std::string h; std::getline(fields, h, '\t');)
			req.headers.push_back(h);
		out.push_back(req);
	}
	return out;
}

std::vector<std::string> MetadataServer::request_lines() const
{
	std::vector<std::string> out;
	// Each call re-reads the log through requests(), so it includes requests made since the last
	// call.
	for (const LoggedRequest &r : requests())
		out.push_back(r.line());
	return out;
}

namespace {

// One field of a /proc/net/snmp table: the file holds a line of names and a
// line of values for each protocol.
long snmp_value(const std::string &text, const std::string &proto, const std::string &field)
{
	std::istringstream in(text);
	std::string names, values;
	// /proc/net/snmp comes in line pairs, names then values; reading two lines at a time keeps
	// them paired.
	while (std::getline(in, names) && std::getline(in, values))
	{
		// The colon keeps "Ip" from matching "IpExt" or any other name that starts the same way.
		if (names.compare(0, proto.size() + 1, proto + ":") != 0)
			continue;
		std::istringstream n(names), v(values);
		std::string name, value;
		// Walks both lines in step; for "Tcp: ... ActiveOpens" over "Tcp: ... 5", field
		// ActiveOpens gives 5.
		while (n >> name && v >> value)
			if (name == field)
				return std::stol(value);
	}
	// -1 means the table or field was not found; the tests check for this with ASSERT_GE.
	return -1;
}

} // namespace

NetCounters net_counters()
{
	// thread-self, not self, because the namespace belongs to the thread that called unshare; if
	// the file is missing, both counters come out -1.
	std::ifstream in("/proc/thread-self/net/snmp");
	std::stringstream text;
	text << in.rdbuf();
	return {snmp_value(text.str(), "Tcp", "ActiveOpens"), snmp_value(text.str(), "Ip", "OutRequests")};
}

} // namespace cloud_test

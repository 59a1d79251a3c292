// Shared test helpers.
#include "test_support.h"

#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvex_test {

namespace {
// Thread-local so a report lands only in the vector of the thread that made it; null outside a
// ReportCapture, where capture_callback drops reports.
thread_local std::vector<Report> *captured = nullptr;

// Null strings become empty ones, because building a std::string from a null pointer is undefined.
void capture_callback(int level, const char *filename, unsigned int lineno,
                      const char *funcname, const char *message)
{
	if (captured)
		captured->push_back({level, filename ? filename : "", lineno,
		                     funcname ? funcname : "", message ? message : ""});
}

// One vector per thread, shared by every ReportCapture on that thread: a nested capture clears the
// outer one's reports.
thread_local std::vector<Report> storage;
} // namespace

TempDir::TempDir()
{
	const char *base = getenv("TMPDIR");
	// An empty TMPDIR is treated like an unset one; mkdtemp rewrites the trailing XXXXXX in place
	// through data().
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvex-test-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits a directory's entries before the directory, so remove finds it empty;
	// FTW_PHYS removes a symlink itself, not its target; a failing remove stops the walk.
	nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
		return remove(p);
	}, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write_file(const std::string &name, const std::string &content) const
{
	std::string p = path_ + "/" + name;
	// The name may hold subdirectories, which must already exist; an open failure writes nothing
	// and is not reported.
	std::ofstream out(p, std::ios::binary);
	out << content;
	return p;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
	// The old value is copied into old_ before setenv, which may invalidate the pointer getenv
	// returned.
	const char *old = getenv(name);
	had_old_ = old != nullptr;
	if (had_old_)
		old_ = old;
	if (value)
		setenv(name, value, 1);
	else
		unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
	if (had_old_)
		setenv(name_.c_str(), old_.c_str(), 1);
	else
		unsetenv(name_.c_str());
}

ReportCapture::ReportCapture(int verbosity) : verbosity_(verbosity)
{
	// Reports from any earlier capture on this thread are cleared here; the library keeps a
	// pointer to verbosity_, so the object must stay put, which is why copying is deleted.
	storage.clear();
	captured = &storage;
	prev_cb_ = orvex_extra_register_ereport_callback(capture_callback);
	prev_level_ = orvex_extra_register_ereport_level(&verbosity_);
}

ReportCapture::~ReportCapture()
{
	orvex_extra_register_ereport_callback(prev_cb_);
	orvex_extra_register_ereport_level(prev_level_);
	// Reports made after this point on this thread are dropped.
	captured = nullptr;
}

const std::vector<Report> &ReportCapture::reports() const { return storage; }

std::vector<Report> ReportCapture::at_level(int level) const
{
	std::vector<Report> out;
	for (const auto &r : storage)
		if (r.level == level)
			out.push_back(r);
	return out;
}

bool ReportCapture::contains(int level, const std::string &needle) const
{
	for (const auto &r : storage)
		if (r.level == level && r.message.find(needle) != std::string::npos)
			return true;
	return false;
}

void ReportCapture::clear() { storage.clear(); }

std::string ReportCapture::dump() const
{
	std::ostringstream out;
	for (const auto &r : storage)
		out << "[" << static_cast<char>(r.level) << "] " << r.funcname << ": " << r.message << "\n";
	return out.str();
}

PendingError take_error()
{
	PendingError e;
	char buf[2048];
	const char *func = nullptr;
	// A zero errcode means no pending error; message and funcname then stay empty.
	e.errcode = orvex_extra_get_error(nullptr, nullptr, &func, buf, sizeof(buf));
	if (e.errcode != 0)
	{
		e.message = buf;
		e.funcname = func ? func : "";
	}
	return e;
}

int count_open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	// Entries "." and ".." are skipped; the one subtracted is the descriptor opendir itself holds.
	return n - 1; // the directory's own descriptor
}

bool in_private_netns()
{
	// /proc/self/net follows the calling process's namespace (unlike
	// /sys/class/net, which follows the namespace that mounted sysfs).
	std::ifstream in("/proc/self/net/dev");
	if (!in)
		return false;
	std::string line;
	int lineno = 0, interfaces = 0;
	while (std::getline(in, line))
	{
		// The first two lines of /proc/self/net/dev are column headers.
		if (++lineno <= 2)
			continue;
		auto colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::string name = line.substr(0, colon);
		// Interface names are right-aligned with leading spaces.
		name.erase(0, name.find_first_not_of(' '));
		if (name != "lo")
			return false;
		interfaces++;
	}
	// Any interface other than lo has already returned false; an empty table also gives false.
	return interfaces == 1;
}

std::string take_text(char *text)
{
	std::string out = text ? text : "(null)";
	free(text);
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::string sample_machine(const std::string &name)
{
	const char *testbed = getenv("ORVEX_TESTBED_DIR");
	// With ORVEX_TESTBED_DIR unset the path is relative to the working directory.
	return std::string(testbed ? testbed : ".") + "/machines/" + name;
}

} // namespace orvex_test

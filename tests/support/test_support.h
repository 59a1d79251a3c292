// Small RAII helpers shared by the tests: a temporary directory, an
// environment variable set for one scope, and a capture of the reports
// that calls made on this thread.
#pragma once

#include <string>
#include <vector>

#include "orvex_extra.h"

namespace orvex_test {

class TempDir
{
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	// Writes a file below the directory and returns its full path.
	std::string write_file(const std::string &name, const std::string &content) const;

private:
	std::string path_;
};

class ScopedEnv
{
public:
	ScopedEnv(const char *name, const char *value); // value null: unset
	~ScopedEnv();
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	std::string name_;
	std::string old_;
	bool had_old_;
};

struct Report
{
	int level;
	std::string filename;
	unsigned int lineno;
	std::string funcname;
	std::string message;
};

// Installs a capturing callback on the calling thread for its lifetime and
// sets the verbosity; restores both afterwards.
class ReportCapture
{
public:
	explicit ReportCapture(int verbosity = 0);
	~ReportCapture();
	ReportCapture(const ReportCapture &) = delete;
	ReportCapture &operator=(const ReportCapture &) = delete;

	const std::vector<Report> &reports() const;
	std::vector<Report> at_level(int level) const;
	bool contains(int level, const std::string &needle) const;
	void clear();
	std::string dump() const; // for failure messages

private:
	orvex_extra_ereport_callback_type prev_cb_;
	int *prev_level_;
	int verbosity_;
};

// Reads and clears the calling thread's error record.
struct PendingError
{
	int errcode = 0;
	std::string message;
	std::string funcname;
};
PendingError take_error();

// Number of open descriptors of this process.
int count_open_fds();

// True when this process runs in a network namespace of its own whose only
// interface is the loopback: the condition for anything that can reach the
// cloud probe.
bool in_private_netns();

std::string read_file(const std::string &path);

// A text the library allocated with malloc, freed; "(null)" for none.
std::string take_text(char *text);

// A sample machine written by the build: <ORVEX_TESTBED_DIR>/machines/<name>
// (testbed/machines/CMakeLists.txt lists them).
std::string sample_machine(const std::string &name);

} // namespace orvex_test

// The tool's report callback: the library's reports go to standard error,
// its errors as the tool's one failure line, and they can be recorded while
// a query runs so that the tool can explain its answer.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct Report
{
	int level;
	std::string funcname;
	std::string message;
};

// Installs the callback on the calling thread and makes the library's
// verbosity follow the tool's own int (as a host does).
struct Library;
void install_report_callback(const Library &lib, const std::string &prefix, int verbosity);

// Raises the library's verbosity to debug without showing more than the
// user asked for, and records every report until the scope ends.
class ReportRecorder
{
public:
	ReportRecorder();
	~ReportRecorder();
	ReportRecorder(const ReportRecorder &) = delete;
	ReportRecorder &operator=(const ReportRecorder &) = delete;
	std::vector<Report> take();
};

// While one is in scope, an error the library reports from `funcname`
// (with a message starting with one of `prefixes`, when any are given) is
// shown after "WHAT: ".  An InputCheck's error refuses the user's input:
// the tool then exits with the usage status.
class ErrorContext
{
public:
	ErrorContext(const char *funcname, const char *what, std::vector<std::string> prefixes = {},
	             bool bad_input = false);
	~ErrorContext();
	ErrorContext(const ErrorContext &) = delete;
	ErrorContext &operator=(const ErrorContext &) = delete;
};
struct InputCheck : ErrorContext
{
	InputCheck(const char *funcname, const char *what, std::vector<std::string> prefixes = {})
	    : ErrorContext(funcname, what, std::move(prefixes), true)
	{
	}
};
// Whether an error since the last call refused the user's input; clears it.
bool input_refused();

} // namespace cli

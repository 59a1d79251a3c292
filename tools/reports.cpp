// The tool's report callback and the recorder of reports.
#include "reports.h"

#include <cstdio>

#include "loader.h"

namespace cli {

static std::string g_prefix;
static int g_shown = 0;          // verbosity the user asked for
static int g_library_level = 0;  // the int the library's gates read
static bool g_recording = false;
static std::vector<Report> g_recorded;

static const char *label(int level)
{
	switch (level) {
	case 'E': return "error";
	case 'N': return "notice";
	case 'I': return "info";
	case 'D': return "debug";
	default: return "unknown";
	}
}

static void tool_callback(int level, const char *filename, unsigned int lineno,
                          const char *funcname, const char *message)
{
	if (g_recording)
		g_recorded.push_back({level, funcname ? funcname : "", message});
	bool show = level == 'E' || level == 'N' || (level == 'I' && g_shown > 0) ||
	            (level == 'D' && g_shown > 1);
	if (!show)
		return;
	// An error is the tool's one failure line; the source place only helps
	// someone who asked for more.
	if (level == 'E' && g_shown == 0)
		fprintf(stderr, "%s: %s\n", g_prefix.c_str(), message);
	else
		fprintf(stderr, "%s: [%s] %s (%s:%u %s)\n", g_prefix.c_str(), label(level), message,
		        filename ? filename : "?", lineno, funcname ? funcname : "?");
}

void install_report_callback(const Library &lib, const std::string &prefix, int verbosity)
{
	g_prefix = prefix;
	g_shown = verbosity;
	g_library_level = verbosity;
	lib.orvex_extra_register_ereport_callback(tool_callback);
	lib.orvex_extra_register_ereport_level(&g_library_level);
}

ReportRecorder::ReportRecorder()
{
	g_recorded.clear();
	g_recording = true;
	g_library_level = 2;
}

ReportRecorder::~ReportRecorder()
{
	g_recording = false;
	g_library_level = g_shown;
}

std::vector<Report> ReportRecorder::take()
{
	std::vector<Report> out;
	out.swap(g_recorded);
	return out;
}

} // namespace cli

// The tool's report callback and the recorder of reports.
#include "reports.h"

#include <cstdio>

#include "loader.h"

namespace cli {

static std::string g_prefix;
static int g_shown = 0;         // verbosity the user asked for
// The library is given this variable's address, so ReportRecorder can raise the library's level
// and later restore it to g_shown by plain assignment.
static int g_library_level = 0; // the int the library's gates read
static bool g_recording = false;
static std::vector<Report> g_recorded;
static const char *g_check_funcname = nullptr;
static const char *g_check_what = "";
static std::vector<std::string> g_check_prefixes;
static bool g_check_input = false;
// This flag is set only by as_input_error under an InputCheck. Once set, it stays set until
// input_refused() reads and clears it.
static bool g_input_refused = false;

// An error in the scope of an ErrorContext, said in the user's terms.
static std::string as_input_error(int level, const char *funcname, const char *message)
{
	// Only an 'E' report is rewritten, and only when it comes from the function named by the
	// active ErrorContext. The names are compared by content, not by pointer.
	if (level != 'E' || !g_check_funcname || !funcname || std::string(funcname) != g_check_funcname)
		return message;
	// With no prefixes given, every message from that function matches. Otherwise the message must
	// start with one of the prefixes.
	bool match = g_check_prefixes.empty();
	for (const auto &p : g_check_prefixes)
		match = match || std::string(message).compare(0, p.size(), p) == 0;
	if (!match)
		return message;
	g_input_refused = g_input_refused || g_check_input;
	// An empty `what` leaves the text unchanged, but the error still counts as a refusal. For
	// example, what "--config" and message "bad key" give "--config: bad key".
	return *g_check_what ? std::string(g_check_what) + ": " + message : message;
}

static const char *label(int level)
{
	switch (level)
	{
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
	// Recording happens before the verbosity filter and keeps the raw message, so debug reports
	// the user never sees are still recorded.
	if (g_recording)
		g_recorded.push_back({level, funcname ? funcname : "", message});
	std::string text = as_input_error(level, funcname, message);
	// Errors and notices are always shown, info needs verbosity 1 or more, and debug needs 2 or
	// more.
	bool show = level == 'E' || level == 'N' || (level == 'I' && g_shown > 0) ||
	            (level == 'D' && g_shown > 1);
	if (!show)
		return;
	// An error is the tool's one failure line; the source place only helps
	// someone who asked for more.
	if (level == 'E' && g_shown == 0)
		fprintf(stderr, "%s: %s\n", g_prefix.c_str(), text.c_str());
	else
		fprintf(stderr, "%s: [%s] %s (%s:%u %s)\n", g_prefix.c_str(), label(level), text.c_str(),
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
	// Level 2 makes the library send debug reports, while tool_callback still filters what is
	// printed by g_shown.
	g_library_level = 2;
}

ReportRecorder::~ReportRecorder()
{
	g_recording = false;
	g_library_level = g_shown;
}

ErrorContext::ErrorContext(const char *funcname, const char *what,
                           std::vector<std::string> prefixes, bool bad_input)
{
	g_check_funcname = funcname;
	g_check_what = what;
	g_check_prefixes = std::move(prefixes);
	g_check_input = bad_input;
}

ErrorContext::~ErrorContext()
{
	// Clearing only the function name is enough, because as_input_error matches nothing without
	// it.
	g_check_funcname = nullptr;
}

bool input_refused()
{
	bool refused = g_input_refused;
	g_input_refused = false;
	return refused;
}

std::vector<Report> ReportRecorder::take()
{
	std::vector<Report> out;
	// The swap hands over what has been recorded and leaves the buffer empty, while recording
	// continues.
	out.swap(g_recorded);
	return out;
}

} // namespace cli

// The report operation, the per-thread error record and report callback.
#include "misc/ereport.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

struct ErrorRecord
{
	int errcode;
	const char *filename;
	uint32_t lineno;
	const char *funcname;
	char message[2000];
};

constexpr size_t kRecordMessageLimit = 1999; // keeps at most 1998 characters

int library_verbosity = 0;

const char *level_label(int elevel) noexcept
{
	switch (elevel)
	{
		case 'E': return "error";
		case 'I': return "info";
		case 'D': return "debug";
		default: return "unknown";
	}
}

void orvex_extra_default_ereport_callback(int elevel, const char *filename,
                                          unsigned int lineno, const char *,
                                          const char *message)
{
	fprintf(stderr, "orvex-extra: [%s] %s (%s:%u)\n",
	        level_label(elevel), message, filename, lineno);
}

thread_local int tls_current_elevel = 'E';
thread_local orvex_extra_ereport_callback_type tls_ereport_callback =
	orvex_extra_default_ereport_callback;
thread_local ErrorRecord tls_error_record;

// %m in the message describes format_errno, whatever errno holds now.
void fill_error_record(int errcode, int format_errno, const char *filename,
                       unsigned int lineno, const char *funcname, const char *fmt,
                       va_list ap) noexcept
{
	ErrorRecord &rec = tls_error_record;
	rec.errcode = errcode;
	rec.filename = filename;
	rec.lineno = lineno;
	rec.funcname = funcname;
	const int caller_errno = errno;
	errno = format_errno;
	vsnprintf(rec.message, kRecordMessageLimit, fmt, ap);
	errno = caller_errno;
}

// A report on its way to the callback: the text is formatted at once (so
// that it describes the state at the report) and delivered when no library
// frame of this thread holds a lock or a resource any more.
struct PendingReport
{
	PendingReport *next;
	PendingReport *prev;    // in the list of taken reports
	uintptr_t frame;        // stack frame of the delivery that took it
	int elevel;
	int saved_errno;
	const char *filename;
	unsigned int lineno;
	const char *funcname;
	char message[];
};

constexpr size_t kSpareMessageSize = 256;

// Per thread: how many library frames defer their reports, the reports
// waiting for delivery (in order), and those handed to a callback that has
// not returned yet.  A callback may leave by longjmp (PostgreSQL's error
// handling does); its report then stays taken until a later delivery on a
// shallower or equal frame finds it abandoned.
struct ReportQueue
{
	int defer_depth = 0;
	PendingReport *head = nullptr;
	PendingReport *tail = nullptr;
	PendingReport *taken = nullptr; // most recently taken first
	// One report's room for when the heap has none: the report that says so
	// still reaches the host, cut short.
	alignas(PendingReport) unsigned char spare[sizeof(PendingReport) + kSpareMessageSize];
	bool spare_in_use = false;

	PendingReport *spare_report() noexcept { return reinterpret_cast<PendingReport *>(spare); }

	void release(PendingReport *report) noexcept
	{
		if (report == spare_report())
			spare_in_use = false;
		else
			free(report);
	}
};
// No destructor: registering one for each thread takes memory, and glibc
// ends the process when it has none.  A thread's queue is empty whenever no
// call of it is in the library, except for the texts a callback abandoned.
static_assert(std::is_trivially_destructible_v<ReportQueue>);

thread_local ReportQueue tls_reports;

// The callback's text is cut at a UTF-8 character boundary: a host may
// check the encoding of what it logs.
size_t cut_at_character(const char *text, size_t len) noexcept
{
	while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xc0) == 0x80)
		len--;
	return len;
}

// Formats into a fixed buffer first and, for a longer message, into the
// report's own heap block, up to the documented bound.  Null after a format
// error or when no memory is left (the error record is filled regardless).
PendingReport *make_report(int saved_errno, int elevel, const char *filename,
                           unsigned int lineno, const char *funcname,
                           const char *fmt, va_list ap) noexcept
{
	char first[256];
	va_list aq;
	va_copy(aq, ap);
	errno = saved_errno; // %m describes the reporter's failure
	int n = vsnprintf(first, sizeof(first), fmt, aq);
	va_end(aq);
	if (n < 0)
		return nullptr;
	size_t len = std::min<size_t>(static_cast<size_t>(n), ORVEX_EXTRA_REPORT_MESSAGE_MAX - 1);
	// One byte more than kept, so that the cut can see what follows it.
	auto *report = static_cast<PendingReport *>(malloc(sizeof(PendingReport) + len + 2));
	if (!report)
	{
		ReportQueue &q = tls_reports;
		if (q.spare_in_use)
			return nullptr;
		q.spare_in_use = true;
		report = q.spare_report();
		len = std::min(len, kSpareMessageSize - 1);
		static_assert(kSpareMessageSize == sizeof(first));
		if (len < static_cast<size_t>(n))
			first[cut_at_character(first, len)] = '\0';
		memcpy(report->message, first, len + 1);
	}
	else if (static_cast<size_t>(n) < sizeof(first))
		memcpy(report->message, first, len + 1);
	else
	{
		errno = saved_errno;
		vsnprintf(report->message, len + 2, fmt, ap);
		report->message[cut_at_character(report->message, len)] = '\0';
	}
	report->next = report->prev = nullptr;
	report->frame = 0;
	report->elevel = elevel;
	report->saved_errno = saved_errno;
	report->filename = filename;
	report->lineno = lineno;
	report->funcname = funcname;
	return report;
}

void unlink_taken(ReportQueue &q, PendingReport *report) noexcept
{
	if (report->prev)
		report->prev->next = report->next;
	else
		q.taken = report->next;
	if (report->next)
		report->next->prev = report->prev;
}

// Hands every waiting report to the callback, oldest first.  A callback may
// call the library again: its reports join the queue and this loop or the
// nested one delivers them, in order.
__attribute__((noinline)) void deliver_pending() noexcept
{
	ReportQueue &q = tls_reports;
	const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
	// Reports taken by a delivery whose frame lies at or below this one were
	// abandoned by a callback that jumped out: every live delivery of this
	// thread is further up the stack.
	while (q.taken && q.taken->frame <= frame)
	{
		PendingReport *stale = q.taken;
		unlink_taken(q, stale);
		q.release(stale);
	}
	const int caller_errno = errno;
	while (PendingReport *report = q.head)
	{
		q.head = report->next;
		if (!q.head)
			q.tail = nullptr;
		report->frame = frame;
		report->prev = nullptr;
		report->next = q.taken;
		if (q.taken)
			q.taken->prev = report;
		q.taken = report;

		errno = report->saved_errno;
		tls_ereport_callback(report->elevel, report->filename, report->lineno,
		                     report->funcname, report->message);
		unlink_taken(q, report);
		q.release(report);
	}
	errno = caller_errno;
}

} // namespace

orvex::ReportScope::ReportScope() noexcept
{
	tls_reports.defer_depth++;
}

orvex::ReportScope::~ReportScope()
{
	if (--tls_reports.defer_depth == 0 && tls_reports.head)
		deliver_pending();
}

ORVEX_EXPORT_VAR int *orvex_extra_ereport_level = &library_verbosity;
ORVEX_EXPORT_VAR int orvex_extra_diagnosis_level = 0;

int &orvex::current_elevel() noexcept
{
	return tls_current_elevel;
}

ORVEX_EXPORT void
orvex_extra_set_error(int errcode, const char *filename, unsigned int lineno,
                      const char *funcname, const char *fmt, va_list ap)
{
	if (errcode == 0)
		return;
	fill_error_record(errcode, errcode, filename, lineno, funcname, fmt, ap);
}

ORVEX_EXPORT void
__orvex_extra_set_error(int errcode, const char *filename, unsigned int lineno,
                        const char *funcname, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	orvex_extra_set_error(errcode, filename, lineno, funcname, fmt, ap);
	va_end(ap);
}

ORVEX_EXPORT void
orvex_extra_ereport(int elevel, const char *filename, int lineno,
                    const char *funcname, const char *fmt, ...)
{
	// errno is taken before anything else can change it: messages ending in
	// ": %m" and the error record both describe the caller's failed call.
	const int saved_errno = errno;
	va_list ap;

	if (elevel == 'E')
	{
		va_start(ap, fmt);
		fill_error_record(saved_errno != 0 ? saved_errno : -1, saved_errno,
		                  filename, (unsigned int) lineno, funcname, fmt, ap);
		va_end(ap);
	}

	va_start(ap, fmt);
	PendingReport *report = make_report(saved_errno, elevel, filename,
	                                    (unsigned int) lineno, funcname, fmt, ap);
	va_end(ap);
	if (report)
	{
		ReportQueue &q = tls_reports;
		if (q.tail)
			q.tail->next = report;
		else
			q.head = report;
		q.tail = report;
		// Outside the library's own frames the report goes out at once;
		// inside them it waits until the outermost one returns.
		if (q.defer_depth == 0)
			deliver_pending();
	}
	errno = saved_errno;
}

ORVEX_EXPORT int
orvex_extra_get_error(const char **p_filename, unsigned int *p_lineno,
                      const char **p_funcname, char *buffer, size_t buffer_sz)
{
	ErrorRecord &rec = tls_error_record;
	if (rec.errcode == 0)
		return 0;
	if (p_filename)
		*p_filename = rec.filename;
	if (p_lineno)
		*p_lineno = rec.lineno;
	if (p_funcname)
		*p_funcname = rec.funcname;
	if (buffer && buffer_sz > 0)
	{
		strncpy(buffer, rec.message, buffer_sz);
		buffer[buffer_sz - 1] = '\0';
	}
	int errcode = rec.errcode;
	rec.errcode = 0;
	return errcode;
}

ORVEX_EXPORT orvex_extra_ereport_callback_type
orvex_extra_register_ereport_callback(orvex_extra_ereport_callback_type callback)
{
	orvex_extra_ereport_callback_type prev = tls_ereport_callback;
	tls_ereport_callback = callback;
	return prev;
}

ORVEX_EXPORT int *
orvex_extra_register_ereport_level(int *p_level)
{
	int *prev = orvex_extra_ereport_level;
	orvex_extra_ereport_level = p_level;
	return prev;
}

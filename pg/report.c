/*
 * report.c - the library's reports into the server's log, and failed
 * library calls into ERRORs carrying the library's own message and place.
 */
#include "postgres.h"

#include <pthread.h>

#include "orvex_pg.h"

/*
 * The server's reporting machinery belongs to the backend's own thread.  The
 * library also reports on threads of the CUDA driver (an asynchronous read
 * checks its requests there); those reports wait in this queue until the
 * backend forwards them, after it has synchronised the stream.
 */
#define PENDING_REPORTS 64

typedef struct PendingReport
{
	int			elevel;
	const char *filename;		/* constant strings of the library */
	unsigned int lineno;
	const char *funcname;
	char		message[2000];
} PendingReport;

static pthread_t backend_thread;
static pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
static PendingReport pending[PENDING_REPORTS];
static int	pending_count;
static int	pending_dropped;
/* The last error report made on another thread, for the backend to raise. */
static PendingReport thread_error;
static bool thread_error_pending;

/*
 * The server's severity for each library level.  An error cannot become an
 * ERROR here: that would longjmp through the library's frames.  The caller
 * raises it once the failed call has returned, so here it is only logged.
 * State changes are the administrator's business, as LOG; per-call detail is
 * DEBUG1; a notice asks the administrator to change a setting, a WARNING.
 */
static int
server_level(int elevel)
{
	switch (elevel)
	{
		case ORVEX_ELEVEL_NOTICE:
			return WARNING;
		case ORVEX_ELEVEL_DEBUG:
			return DEBUG1;
		default:
			return LOG_SERVER_ONLY;
	}
}

/* Length without trailing newlines, which some messages of the library carry. */
static int
message_length(const char *message)
{
	size_t		len = strlen(message);

	while (len > 0 && message[len - 1] == '\n')
		len--;
	return (int) len;
}

static void
emit(int elevel, const char *filename, unsigned int lineno,
	 const char *funcname, const char *message)
{
	if (errstart(server_level(elevel), TEXTDOMAIN))
	{
		errmsg_internal("%.*s", message_length(message), message);
		errhidestmt(true);
		errfinish(filename, lineno, funcname);
	}
}

static void
fill_report(PendingReport *r, int elevel, const char *filename,
			unsigned int lineno, const char *funcname, const char *message)
{
	r->elevel = elevel;
	r->filename = filename;
	r->lineno = lineno;
	r->funcname = funcname;
	strlcpy(r->message, message, sizeof(r->message));
}

static void
queue_report(int elevel, const char *filename, unsigned int lineno,
			 const char *funcname, const char *message)
{
	pthread_mutex_lock(&pending_lock);
	if (pending_count < PENDING_REPORTS)
		fill_report(&pending[pending_count++], elevel, filename, lineno, funcname, message);
	else
		pending_dropped++;
	if (elevel == ORVEX_ELEVEL_ERROR)
	{
		fill_report(&thread_error, elevel, filename, lineno, funcname, message);
		thread_error_pending = true;
	}
	pthread_mutex_unlock(&pending_lock);
}

static void
report_callback(int elevel, const char *filename, unsigned int lineno,
				const char *funcname, const char *message)
{
	if (pthread_equal(pthread_self(), backend_thread))
		emit(elevel, filename, lineno, funcname, message);
	else
		queue_report(elevel, filename, lineno, funcname, message);
}

/* Called once, on the backend's (or postmaster's) thread, before any call. */
void
orvex_pg_report_init(void)
{
	backend_thread = pthread_self();
	orvex_pg_install_report_callback();
}

/* Every thread that calls the library gets the same callback. */
void
orvex_pg_install_report_callback(void)
{
	orvex_extra_register_ereport_callback(report_callback);
}

/* Logs what other threads reported, in their order. */
void
orvex_pg_forward_thread_reports(void)
{
	PendingReport r;
	int			dropped;

	for (;;)
	{
		pthread_mutex_lock(&pending_lock);
		if (pending_count == 0)
		{
			dropped = pending_dropped;
			pending_dropped = 0;
			pthread_mutex_unlock(&pending_lock);
			break;
		}
		r = pending[0];
		memmove(&pending[0], &pending[1], sizeof(PendingReport) * --pending_count);
		pthread_mutex_unlock(&pending_lock);
		emit(r.elevel, r.filename, r.lineno, r.funcname, r.message);
	}
	if (dropped > 0)
		elog(LOG, "orvex_pg: %d reports of other threads were dropped", dropped);
}

static void raise_report(const char *call, const char *filename, unsigned int lineno,
						 const char *funcname, const char *message) pg_attribute_noreturn();

static void
raise_report(const char *call, const char *filename, unsigned int lineno,
			 const char *funcname, const char *message)
{
	if (errstart(ERROR, TEXTDOMAIN))
	{
		errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION);
		errmsg_internal("%.*s", message_length(message), message);
		errcontext("orvex_extra call %s", call);
		errfinish(filename, lineno, funcname);
	}
	pg_unreachable();
}

/*
 * Raises the failure of a library call as an ERROR with the message, source
 * file, line and function of the library's report on this thread.
 */
void
orvex_pg_raise_library_error(const char *call)
{
	const char *filename = NULL;
	const char *funcname = NULL;
	unsigned int lineno = 0;
	char		message[2000];

	orvex_pg_forward_thread_reports();
	if (orvex_extra_get_error(&filename, &lineno, &funcname,
							  message, sizeof(message)) == 0)
		ereport(ERROR,
				errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
				errmsg("%s failed without reporting why", call));
	raise_report(call, filename, lineno, funcname, message);
}

/*
 * Raises the failure of work the library finished on another thread (an
 * asynchronous read checked on a thread of the CUDA driver) with the last
 * error that was reported there.
 */
void
orvex_pg_raise_thread_error(const char *call)
{
	PendingReport r;
	bool		found;

	orvex_pg_forward_thread_reports();
	pthread_mutex_lock(&pending_lock);
	found = thread_error_pending;
	r = thread_error;
	thread_error_pending = false;
	pthread_mutex_unlock(&pending_lock);
	if (!found)
		ereport(ERROR,
				errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
				errmsg("%s failed without reporting why", call));
	raise_report(call, r.filename, r.lineno, r.funcname, r.message);
}

/*
 * report.c - the library's reports into the server's log, and failed
 * library calls into ERRORs carrying the library's own message and place.
 * Every text of the library is prefixed "orvex: " and logged once: the
 * error report of a call that fails is held back and becomes its ERROR.
 */
#include "postgres.h"

#include <errno.h>
#include <pthread.h>

#include "access/xact.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/wait_event.h"

#include "orvex_pg.h"

/*
 * The server's reporting machinery belongs to the backend's own thread.  The
 * library also reports on threads of the CUDA driver (an asynchronous read
 * checks its requests there); those reports wait in this queue until the
 * backend forwards them, after it has synchronised the stream.
 */
#define PENDING_REPORTS 64

typedef struct Report
{
	int			elevel;
	const char *filename;		/* constant strings of the library */
	unsigned int lineno;
	const char *funcname;
	bool		raised_later;	/* the last error of another thread */
	char		message[ORVEX_PG_MESSAGE_MAX + 1];
} Report;

static pthread_t backend_thread;
static pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
static Report pending[PENDING_REPORTS];
static int	pending_count;
static int	pending_dropped;
/* The last error report made on another thread, for the backend to raise. */
static Report thread_error;
static bool thread_error_pending;

/*
 * The last error report made on the backend's thread, not logged yet: if
 * the call fails, it becomes the call's ERROR; otherwise it is logged before
 * anything that comes after it (another report or call, the end of the
 * transaction).
 */
static Report held_error;
static bool error_held;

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

/*
 * Length without trailing newlines, which some messages of the library carry,
 * and at most ORVEX_PG_MESSAGE_MAX bytes (a message may echo input of any
 * length), cut on a character boundary.
 */
static int
message_length(const char *message)
{
	size_t		len = strnlen(message, ORVEX_PG_MESSAGE_MAX + 1);

	if (len > ORVEX_PG_MESSAGE_MAX)
		len = pg_mbcliplen(message, (int) len, ORVEX_PG_MESSAGE_MAX);
	while (len > 0 && message[len - 1] == '\n')
		len--;
	return (int) len;
}

/*
 * Logs one report.  Interrupts are held meanwhile: errfinish() would
 * otherwise serve a pending cancel by jumping out, through the library's
 * frames when the report is made during a call.  They are resumed without
 * being served; the next CHECK_FOR_INTERRUPTS() does that.
 */
static void
emit(int elevel, const char *filename, unsigned int lineno,
	 const char *funcname, const char *message)
{
	HOLD_INTERRUPTS();
	if (errstart(server_level(elevel), TEXTDOMAIN))
	{
		errmsg_internal("orvex: %.*s", message_length(message), message);
		errhidestmt(true);
		errfinish(filename, lineno, funcname);
	}
	RESUME_INTERRUPTS();
}

static void
fill_report(Report *r, int elevel, const char *filename,
			unsigned int lineno, const char *funcname, const char *message)
{
	r->elevel = elevel;
	r->filename = filename;
	r->lineno = lineno;
	r->funcname = funcname;
	r->raised_later = false;
	/* The copy is cut at a character boundary like the log's. */
	snprintf(r->message, sizeof(r->message), "%.*s", message_length(message), message);
}

static void
emit_report(const Report *r)
{
	emit(r->elevel, r->filename, r->lineno, r->funcname, r->message);
}

/* Logs the held error report, if any: its call did not fail with it. */
static void
log_held_error(void)
{
	if (error_held)
	{
		error_held = false;
		emit_report(&held_error);
	}
}

static void
queue_report(int elevel, const char *filename, unsigned int lineno,
			 const char *funcname, const char *message)
{
	pthread_mutex_lock(&pending_lock);
	if (elevel == ORVEX_ELEVEL_ERROR)
	{
		/* Only the last error can be raised; the earlier ones are logged. */
		for (int i = 0; i < pending_count; i++)
			pending[i].raised_later = false;
		fill_report(&thread_error, elevel, filename, lineno, funcname, message);
		thread_error_pending = true;
	}
	if (pending_count < PENDING_REPORTS)
	{
		fill_report(&pending[pending_count], elevel, filename, lineno, funcname, message);
		pending[pending_count++].raised_later = elevel == ORVEX_ELEVEL_ERROR;
	}
	else
		pending_dropped++;
	pthread_mutex_unlock(&pending_lock);
}

static void
report_callback(int elevel, const char *filename, unsigned int lineno,
				const char *funcname, const char *message)
{
	if (!pthread_equal(pthread_self(), backend_thread))
	{
		queue_report(elevel, filename, lineno, funcname, message);
		return;
	}
	log_held_error();
	if (elevel == ORVEX_ELEVEL_ERROR)
	{
		fill_report(&held_error, elevel, filename, lineno, funcname, message);
		error_held = true;
	}
	else
		emit(elevel, filename, lineno, funcname, message);
}

/* An error report of a call that succeeded all the same is logged by then. */
static void
end_of_transaction(XactEvent event, void *arg)
{
	log_held_error();
}

/* Called once, on the backend's (or postmaster's) thread, before any call. */
void
orvex_pg_report_init(void)
{
	backend_thread = pthread_self();
	orvex_pg_install_report_callback();
	RegisterXactCallback(end_of_transaction, NULL);
}

/* Every thread that calls the library gets the same callback. */
void
orvex_pg_install_report_callback(void)
{
	orvex_extra_register_ereport_callback(report_callback);
}

/*
 * Foreign code may start threads of its own (a CUDA stream's driver thread,
 * cuFile's and the kernel driver's workers), and a thread starts with the
 * signal mask of the thread that starts it.  The server's signal handlers
 * belong to the backend's thread: run on another one, the timeout handler's
 * HOLD_INTERRUPTS()/RESUME_INTERRUPTS() race the backend's on the same
 * counter (leaving interrupts held for good, so that no cancel is served
 * any more), and a cancel, a timeout or a latch's wake-up may be taken
 * there.  So foreign code runs with the asynchronous signals blocked: the
 * threads it starts never take them, and those that come meanwhile wait
 * until the call has returned.  Faults still kill at once.
 */
void
orvex_pg_block_signals(sigset_t *saved)
{
	sigset_t	asynchronous;

	sigfillset(&asynchronous);
	sigdelset(&asynchronous, SIGSEGV);
	sigdelset(&asynchronous, SIGBUS);
	sigdelset(&asynchronous, SIGFPE);
	sigdelset(&asynchronous, SIGILL);
	pthread_sigmask(SIG_BLOCK, &asynchronous, saved);
}

void
orvex_pg_restore_signals(const sigset_t *saved)
{
	pthread_sigmask(SIG_SETMASK, saved, NULL);
}

/*
 * Brackets every call of the library on the backend's thread.  Interrupts
 * are held for the call's duration, so that nothing the call does (its
 * reports above all) can leave it by a jump: its locks, descriptors and
 * registrations are given back by the call itself.  A cancel is served by
 * the caller's next CHECK_FOR_INTERRUPTS(), after the call.  Signals are
 * blocked meanwhile (see orvex_pg_block_signals()).  The backend shows the
 * wait event "Extension" in pg_stat_activity.
 */
void
orvex_pg_call_enter(ForeignCall *call)
{
	call->holdoff = InterruptHoldoffCount;
	HOLD_INTERRUPTS();
	log_held_error();
	pgstat_report_wait_start(PG_WAIT_EXTENSION);
	orvex_pg_block_signals(&call->signals);
}

/*
 * Nothing on the backend's thread changes the holdoff count across a call
 * for good (reports hold and resume in pairs); a change means that server
 * code ran on another thread.  The ERROR resets the count, which would
 * otherwise keep every cancel from being served.
 */
void
orvex_pg_call_leave(const ForeignCall *call)
{
	uint32		holdoff;

	orvex_pg_restore_signals(&call->signals);
	pgstat_report_wait_end();
	holdoff = InterruptHoldoffCount;
	if (holdoff != call->holdoff + 1)
		ereport(ERROR,
				errcode(ERRCODE_INTERNAL_ERROR),
				errmsg_internal("interrupt holdoff count changed during a library call: %u, was %u",
								holdoff - 1, call->holdoff));
	RESUME_INTERRUPTS();
}

/*
 * Input that an error of the extension repeats, cut at ORVEX_PG_ECHO_MAX
 * characters (and marked so): a name may be of any length.
 */
const char *
orvex_pg_echo(const char *input)
{
	int			len = strlen(input);
	int			cut = pg_mbcharcliplen(input, len, ORVEX_PG_ECHO_MAX);

	if (cut >= len)
		return input;
	return psprintf("%.*s...", cut, input);
}

/*
 * Logs what other threads reported, in their order; all of it, or all but
 * the last error when that is about to be raised.
 */
static void
forward_thread_reports(bool but_raised)
{
	Report		r;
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
		memmove(&pending[0], &pending[1], sizeof(Report) * --pending_count);
		pthread_mutex_unlock(&pending_lock);
		if (!(but_raised && r.raised_later))
			emit_report(&r);
	}
	if (dropped > 0)
		elog(LOG, "orvex: %d reports of other threads were dropped", dropped);
}

void
orvex_pg_forward_thread_reports(void)
{
	forward_thread_reports(false);
}

/*
 * The SQLSTATE of a library error: from the error code it recorded where
 * that tells the kind, else from the call.
 */
static int
library_sqlstate(int code, const char *call, const char *funcname)
{
	/* A rejected configuration, whatever errno its checks left. */
	if (funcname != NULL && strcmp(funcname, "apply_manual_config") == 0)
		return ERRCODE_INVALID_PARAMETER_VALUE;
	switch (code)
	{
		case ENOENT:
		case ENOTDIR:
			return ERRCODE_UNDEFINED_FILE;
		case EACCES:
		case EPERM:
			return ERRCODE_INSUFFICIENT_PRIVILEGE;
		case ENOMEM:
			return ERRCODE_OUT_OF_MEMORY;
	}
	/* A rejected configuration or policy, or a property cuFile refused. */
	if (strcmp(call, "orvex_init_optimal_gpus") == 0 ||
		strcmp(call, "orvex_get_optimal_gpus_v2") == 0 ||
		strcmp(call, "cufile__set_property_v2") == 0)
		return ERRCODE_INVALID_PARAMETER_VALUE;
	if (strstr(call, "read_file") != NULL)
		return ERRCODE_IO_ERROR;
	return ERRCODE_EXTERNAL_ROUTINE_EXCEPTION;
}

static void raise_report(const char *call, int sqlstate, const char *filename,
						 unsigned int lineno, const char *funcname,
						 const char *message) pg_attribute_noreturn();

static void
raise_report(const char *call, int sqlstate, const char *filename, unsigned int lineno,
			 const char *funcname, const char *message)
{
	if (errstart(ERROR, TEXTDOMAIN))
	{
		errcode(sqlstate);
		errmsg_internal("orvex: %.*s", message_length(message), message);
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
	char		message[ORVEX_PG_MESSAGE_MAX + 1];
	int			code;

	orvex_pg_forward_thread_reports();
	code = orvex_extra_get_error(&filename, &lineno, &funcname, message, sizeof(message));
	/* The held report is this error (perhaps cut shorter in the record). */
	if (error_held && code != 0 &&
		strncmp(held_error.message, message, message_length(message)) == 0)
		error_held = false;
	log_held_error();
	if (code == 0)
		ereport(ERROR,
				errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
				errmsg("%s failed without reporting why", call));
	raise_report(call, library_sqlstate(code, call, funcname), filename, lineno,
				 funcname, message);
}

/*
 * A failure the caller does not raise (it is cleaning up after another
 * error): logged, and the record cleared.
 */
void
orvex_pg_forget_library_error(void)
{
	log_held_error();
	orvex_extra_get_error(NULL, NULL, NULL, NULL, 0);
}

/*
 * Raises the failure of work the library finished on another thread (an
 * asynchronous read checked on a thread of the CUDA driver) with the last
 * error that was reported there.
 */
void
orvex_pg_raise_thread_error(const char *call)
{
	Report		r;
	bool		found;

	forward_thread_reports(true);
	pthread_mutex_lock(&pending_lock);
	found = thread_error_pending;
	r = thread_error;
	thread_error_pending = false;
	pthread_mutex_unlock(&pending_lock);
	if (!found)
		ereport(ERROR,
				errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
				errmsg("%s failed without reporting why", call));
	raise_report(call, ERRCODE_IO_ERROR, r.filename, r.lineno, r.funcname, r.message);
}

/*
 * orvex_pg.h - declarations shared by the files of the orvex_pg extension,
 * which serves liborvex_extra to SQL inside the PostgreSQL server.
 */
#ifndef ORVEX_PG_H
#define ORVEX_PG_H

#include <signal.h>

#include "orvex_extra.h"
#include "storage/block.h"
#include "utils/relcache.h"

/* orvex.verbosity: the int the library's report gates read. */
extern int	orvex_pg_verbosity;
/* orvex.manual_config: the configuration of sessions' GPU topologies. */
extern char *orvex_pg_manual_config;

/* report.c */

/*
 * Texts of the library reach the log and the client cut at this many bytes
 * (they may echo input of any length).
 */
#define ORVEX_PG_MESSAGE_MAX 2000
/* Input repeated in the extension's own errors is cut at this many characters. */
#define ORVEX_PG_ECHO_MAX 64

/*
 * What a call of foreign code (the library, the CUDA driver) changed on the
 * backend's thread, put back after it.  See orvex_pg_block_signals().
 */
typedef struct ForeignCall
{
	sigset_t	signals;
	uint32		holdoff;
} ForeignCall;

/*
 * A call of the library, made with interrupts held and signals blocked:
 * LIBRARY_CALL(f(...)) has f's result.  See orvex_pg_call_enter().
 */
#define LIBRARY_CALL(call) \
	({ \
		__typeof__(call) library_result_; \
		ForeignCall library_call_; \
		orvex_pg_call_enter(&library_call_); \
		library_result_ = (call); \
		orvex_pg_call_leave(&library_call_); \
		library_result_; \
	})

extern void orvex_pg_block_signals(sigset_t *saved);
extern void orvex_pg_restore_signals(const sigset_t *saved);
extern void orvex_pg_call_enter(ForeignCall *call);
extern void orvex_pg_call_leave(const ForeignCall *call);
extern const char *orvex_pg_echo(const char *input);
extern void orvex_pg_report_init(void);
extern void orvex_pg_install_report_callback(void);
extern void orvex_pg_forward_thread_reports(void);
extern void orvex_pg_raise_library_error(const char *call) pg_attribute_noreturn();
extern void orvex_pg_raise_thread_error(const char *call) pg_attribute_noreturn();
extern void orvex_pg_forget_library_error(void);

/* relation_file.c */
extern Relation orvex_pg_open_relation(Oid relid, bool for_reading);
extern char *orvex_pg_segment_path(Relation rel, BlockNumber segno);

/* topology.c */
extern void orvex_pg_ensure_topology(void);

/* transports.c */
extern void orvex_pg_open_cufile(void);
extern void orvex_pg_open_nvme_vorna(void);
extern void orvex_pg_nvme_vorna_buffer(size_t bytes, orvex_devptr_t *devptr,
									   uint64 *iomap_handle);

/* gpu_memory.c: device memory and streams of the CUDA driver; freeing,
 * destroying and waiting quietly only warn, since they also clean up after
 * errors. */
extern orvex_devptr_t orvex_pg_gpu_alloc(size_t bytes);
extern void orvex_pg_gpu_free(orvex_devptr_t devptr);
extern void orvex_pg_gpu_copy_to_host(void *dest, orvex_devptr_t src, size_t bytes);
extern struct CUstream_st *orvex_pg_stream_create(void);
extern void orvex_pg_stream_synchronize(struct CUstream_st *stream);
extern void orvex_pg_stream_wait_quietly(struct CUstream_st *stream);
extern void orvex_pg_stream_destroy(struct CUstream_st *stream);
extern void orvex_pg_stream_launch(struct CUstream_st *stream, void (*fn) (void *), void *arg);

#endif							/* ORVEX_PG_H */

/*
 * orvex_pg.h - declarations shared by the files of the orvex_pg extension,
 * which serves liborvex_extra to SQL inside the PostgreSQL server.
 */
#ifndef ORVEX_PG_H
#define ORVEX_PG_H

#include "orvex_extra.h"
#include "storage/block.h"
#include "utils/relcache.h"

/* orvex.verbosity: the int the library's report gates read. */
extern int	orvex_pg_verbosity;

/* report.c */
extern void orvex_pg_report_init(void);
extern void orvex_pg_install_report_callback(void);
extern void orvex_pg_forward_thread_reports(void);
extern void orvex_pg_raise_library_error(const char *call) pg_attribute_noreturn();
extern void orvex_pg_raise_thread_error(const char *call) pg_attribute_noreturn();

/* relation_file.c */
extern Relation orvex_pg_open_relation(Oid relid);
extern char *orvex_pg_segment_path(Relation rel, BlockNumber segno);

/* topology.c */
extern void orvex_pg_ensure_topology(void);

/* transports.c */
extern void orvex_pg_open_cufile(void);
extern void orvex_pg_open_nvme_vorna(void);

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

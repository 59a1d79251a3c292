/*
 * orvex_extra.h - public interface of liborvex_extra.
 *
 * Reads file pages straight into GPU memory, tells which GPUs sit closest
 * to the storage of a path, identifies the cloud VM the process runs on,
 * and reports errors per thread.  Plain C; every call returns its result
 * and never throws.  Strings returned on the heap are released with free().
 *
 * A call that fails makes one 'E' report first, which fills the calling
 * thread's error record (read it with orvex_extra_get_error()); the lines
 * above each call say what it returns.
 */
#ifndef ORVEX_EXTRA_H
#define ORVEX_EXTRA_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version printed by orvex_extra_module_init(). */
#define ORVEX_EXTRA_API_VERSION 20250316

/* ---------------------------------------------------------------------
 * Reports and per-thread error state
 * ------------------------------------------------------------------- */
#define ORVEX_ELEVEL_ERROR  'E' /* the call fails; also fills the error record */
#define ORVEX_ELEVEL_NOTICE 'N' /* a configuration warning for the administrator */
#define ORVEX_ELEVEL_INFO   'I' /* a state change; made when verbosity > 0 */
#define ORVEX_ELEVEL_DEBUG  'D' /* per-call detail; made when verbosity > 1 */

/* A report callback receives at most ORVEX_EXTRA_REPORT_MESSAGE_MAX - 1 bytes
 * of message (a longer one is cut at a character boundary); the error record
 * keeps the first 1998 characters. */
#define ORVEX_EXTRA_REPORT_MESSAGE_MAX 65536

typedef void (*orvex_extra_ereport_callback_type)(int elevel,
                                                  const char *filename,
                                                  unsigned int lineno,
                                                  const char *funcname,
                                                  const char *message);

/* Points at the verbosity int (0, 1 or 2) that every report gate reads. */
extern int *orvex_extra_ereport_level;
/* Part of the interface for hosts; the library never reads it. */
extern int orvex_extra_diagnosis_level;
/* The host server's version number as given to orvex_extra_module_init(). */
extern uint32_t orvex_extra_pg_version_num;

/* Formats a report and hands it to the thread's callback (or standard
 * error); an 'E' report also fills the error record.  Never fails. */
void orvex_extra_ereport(int elevel, const char *filename, int lineno,
                         const char *funcname, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Both store an error record without calling the callback; code 0 does nothing. */
void orvex_extra_set_error(int errcode, const char *filename,
                           unsigned int lineno, const char *funcname,
                           const char *fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));
void __orvex_extra_set_error(int errcode, const char *filename,
                             unsigned int lineno, const char *funcname,
                             const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Returns the pending error code of the calling thread (errno of the
 * failure, -1 when it was 0; 0: none), fills the outputs that are not NULL
 * and clears it. */
int orvex_extra_get_error(const char **p_filename, unsigned int *p_lineno,
                          const char **p_funcname,
                          char *buffer, size_t buffer_sz);
/* Installs the calling thread's callback (NULL: standard error); returns the previous one. */
orvex_extra_ereport_callback_type
orvex_extra_register_ereport_callback(orvex_extra_ereport_callback_type callback);
/* Makes reports read the verbosity through p_level (never NULL); returns the previous pointer. */
int *orvex_extra_register_ereport_level(int *p_level);

/* ---------------------------------------------------------------------
 * Start-up
 * ------------------------------------------------------------------- */
/* Call once, first.  Returns the build information line (free() it), or
 * NULL when memory ran out. */
char *orvex_extra_module_init(uint32_t pg_version_num);
/* Sets up the file table and the page size (module_init calls it).  Always
 * returns 0; a mutex that cannot be made ends the process with status 1. */
int gpudirect__driver_init_v2(void);

/* ---------------------------------------------------------------------
 * Read requests
 *
 * A chunk covers file bytes [first_page * page size, (first_page +
 * num_pages) * page size) and lands at the destination base + the request
 * offset + dest_offset.  The layout is binding: the kernel driver reads it.
 *
 * Every read returns 0 when all its chunks were read (and stores the two
 * optional page counts), or -1 after an 'E' report, the counts untouched.
 * A NULL vector is refused (EINVAL) and an empty one returns 0 at once,
 * both before the file is opened.
 * ------------------------------------------------------------------- */
typedef struct IoChunk
{
	uint64_t dest_offset;
	uint32_t first_page;
	uint32_t num_pages;
} IoChunk;

/* A flexible array member is C99; C++ compilers take it as an extension
 * with the same layout, which pedantic C++ builds would warn about. */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct IoVector
{
	uint32_t chunk_count;
	uint32_t __padding;
	IoChunk  chunks[];
} IoVector;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

/* A CUDA device address; the same type as the CUDA driver's CUdeviceptr. */
typedef unsigned long long orvex_devptr_t;
/* The CUDA driver's stream type is a pointer to this opaque struct. */
struct CUstream_st;

/* pread into host_buffer, then a copy to the device; a NULL or empty host
 * buffer is refused (EINVAL). */
int vfs_fallback__read_file_iov(const char *pathname,
                                orvex_devptr_t devptr_base,
                                off_t request_offset,
                                void *host_buffer,
                                size_t host_buffer_sz,
                                uint64_t unused,
                                const IoVector *iovec,
                                uint32_t *p_npages_direct_read,
                                uint32_t *p_npages_vfs_read);
/* cuFile into registered memory; files cuFile refused go through the VFS
 * fallback.  Fails on the file, on cuFileRead or on the fallback read. */
int cufile__read_file_iov_v3(const char *pathname,
                             orvex_devptr_t devptr_base,
                             off_t request_offset,
                             const IoVector *iovec,
                             uint32_t *p_npages_direct_read,
                             uint32_t *p_npages_vfs_read);
/* The kernel driver copies into memory it mapped; fails on handle 0, on the
 * file or on the driver's copy or wait. */
int nvme_vorna__read_file_iov(const char *pathname,
                              uint64_t iomap_handle,
                              off_t request_offset,
                              const IoVector *iovec,
                              uint32_t *p_npages_direct_read,
                              uint32_t *p_npages_vfs_read);
/* Queues the reads on stream, then a host function that writes
 * *p_error_code_async (0 all read, 7 otherwise); fails while the cuFile
 * driver is closed, on the file, or when a submission fails.  Files cuFile
 * refused are read at once through the VFS fallback. */
int cufile__read_file_async_iov_v3(const char *pathname,
                                   orvex_devptr_t devptr_base,
                                   off_t request_offset,
                                   const IoVector *iovec,
                                   struct CUstream_st *stream,
                                   uint32_t *p_error_code_async,
                                   uint32_t *p_npages_direct_read,
                                   uint32_t *p_npages_vfs_read);

/* ---------------------------------------------------------------------
 * Transports: open/close, GPU memory, streams, properties
 * ------------------------------------------------------------------- */
/* These six return 0, or the non-zero cuFile status code of the failed
 * call (CU_FILE_NO_MEMORY, 5043, when stream flags cannot be remembered). */
int cufile__driver_open_v2(void);
int cufile__driver_close_v2(void);
int cufile__map_gpu_memory_v2(orvex_devptr_t devptr, size_t length);
int cufile__unmap_gpu_memory_v2(orvex_devptr_t devptr);
int cufile__register_stream_v3(struct CUstream_st *stream, unsigned int flags);
int cufile__deregister_stream_v3(struct CUstream_st *stream);
/* Writes the driver's properties as one JSON line; returns its full length
 * (a result >= buffer_sz means it was cut), or -1 when cuFile cannot give
 * them (its driver must be open). */
int cufile__get_property_v2(char *buffer, size_t buffer_sz);
/* Sets one property by name to a decimal value; 0, or -1 for an unknown
 * name, a bad value or a failed cuFile call. */
int cufile__set_property_v2(const char *name, const char *value);

/* Opens the kernel driver's control file once; 0, or -1 when it cannot. */
int nvme_vorna__driver_open(void);
/* Closes it; always 0. */
int nvme_vorna__driver_close(void);
/* Maps GPU memory for the driver and stores its handle; 0, or -1 (also
 * when the driver is not open). */
int nvme_vorna__map_gpu_memory(orvex_devptr_t devptr, size_t length,
                               uint64_t *p_iomap_handle);
/* Does nothing; always 0. */
int nvme_vorna__unmap_gpu_memory(uint64_t iomap_handle);

/* ---------------------------------------------------------------------
 * PCIe topology and GPU affinity
 * A GPU set is a 64-bit mask: bit n is the GPU whose index is n.
 * ------------------------------------------------------------------- */
struct PcieDevice;

/* Builds the topology once; returns the JSON report (free() it), or NULL
 * after an error.  Later calls return the first build's report again. */
char *orvex_init_optimal_gpus(const char *manual_config);
/* The GPU set for a path under "optimal" (NULL), "numa" or "system"; 0 when
 * no GPU is near its storage; -1 when the topology was not built, the path
 * cannot be resolved or examined, or the policy is unknown. */
int64_t orvex_get_optimal_gpus_v2(const char *path, const char *policy);
/* The same under "optimal". */
int64_t orvex_get_optimal_gpus(const char *path);
/* The nvidia-fs discovery's GPU or peer node at a PCI address, or NULL
 * (reported when the address or class is not valid or cannot be read). */
struct PcieDevice *__nvidia_driver_lookup_gpu(const char *pci_addr);
struct PcieDevice *__nvidia_driver_lookup_nvme(const char *pci_addr,
                                               const char *pci_class);

/* ---------------------------------------------------------------------
 * Cloud VM identification
 * ------------------------------------------------------------------- */
/* 0 and three heap strings (free() them), or -1 for an unknown vendor or a
 * failed metadata request. */
int orvex_extra_get_cloud_vm_info(const char *cloud_vendor,
                                  char **p_vm_type,
                                  char **p_vm_image,
                                  char **p_vm_instance);
/* "cloud-vendor=...,vm_type=...,vm_image=...,vm_instance=..." on the heap
 * (free() it), or NULL when no cloud answered or memory ran out. */
char *orvex_extra_get_cloud_vm_signature(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_EXTRA_H */

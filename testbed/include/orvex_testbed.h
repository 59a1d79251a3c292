/*
 * orvex_testbed.h - controls of the stand-in platform, for tests and tools.
 *
 * The stand-in CUDA driver (libcuda.so.1) and cuFile (libcufile.so.0) export
 * the standard driver entry points plus these functions; the stand-in kernel
 * driver (libnvme_vorna_standin.so) exports the orvex_testbed_nvme_vorna_*
 * ones.  A tool that must also run against the real platform looks them up
 * with dlsym and does without them when they are absent.
 */
#ifndef ORVEX_TESTBED_H
#define ORVEX_TESTBED_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- stand-in CUDA driver ------------------------------------------------
 * Device memory is host memory behind a device address space of its own
 * (device addresses are never valid host pointers); every copy is checked
 * against the bounds of one allocation.  Streams execute their work in
 * order on a driver thread of their own, which also runs host functions.
 */
/* Make the nth next call (1 = the very next) of the named entry point
 * (e.g. "cuLaunchHostFunc_ptsz", "cuMemcpyHtoD_v2_ptds") fail with result. */
void orvex_testbed_cuda_fail(const char *entry_point, int nth, int result);
/* Forget every injected fault. */
void orvex_testbed_cuda_reset(void);
/* 1 when the calling thread is a stream's driver thread. */
int orvex_testbed_cuda_on_driver_thread(void);
/* Bytes of device memory currently allocated. */
size_t orvex_testbed_cuda_bytes_allocated(void);
/* Streams created and not yet destroyed (the default stream not counted). */
int orvex_testbed_cuda_streams(void);

/* The GPU's copy kernel: queues on the stream a copy that, at its turn,
 * reads three 64-bit words {source, destination, bytes} at desc (host or
 * device memory) and copies, bounds-checked.  0 or a CUDA result. */
struct CUstream_st;
int orvex_testbed_cuda_launch_copy(struct CUstream_st *stream, const void *desc);

/* Call fn(arg) on the calling thread before every host-to-device copy
 * (cuMemcpyHtoD_v2 and its _ptds form); NULL removes it, and so does a reset.
 * Lets a test look at the caller's state in the middle of a read. */
void orvex_testbed_cuda_on_copy_to_device(void (*fn)(void *arg), void *arg);

/* ---- stand-in cuFile ------------------------------------------------------ */
/* Make the nth next call of a status-returning entry point (e.g.
 * "cuFileDriverOpen", "cuFileHandleRegister", "cuFileReadAsync") fail with
 * that cuFile status code and CUDA result. */
void orvex_testbed_cufile_fail(const char *entry_point, int nth, int status, int cuda_result);
/* Make the nth next read (cuFileRead, or one cuFileReadAsync request when it
 * executes on its stream) report `result` instead of its real byte count:
 * 0 < result < size is a short read (only that many bytes are copied),
 * result <= 0 is a failure (nothing is copied). */
void orvex_testbed_cufile_read_result(int nth, int64_t result);
/* Call fn(fd, arg) on the calling thread after every successful
 * cuFileHandleRegister, with the registered descriptor; NULL removes it, and
 * so does a reset. */
void orvex_testbed_cufile_on_handle_register(void (*fn)(int fd, void *arg), void *arg);
/* Forget injected faults and the hook above; restore the default properties
 * (below). */
void orvex_testbed_cufile_reset(void);
/* The properties cuFileDriverGetProperties reports; setters change them.
 * Default: version 2.17, poll threshold 4 (KiB), max_direct_io_size 16384
 * (KiB), status flags NVME, control flags 0, feature flags STREAMS. */
struct CUfileDrvProps;
void orvex_testbed_cufile_set_properties(const struct CUfileDrvProps *props);
void orvex_testbed_cufile_get_properties(struct CUfileDrvProps *props);
/* Last poll mode set with cuFileDriverSetPollMode (1 on, 0 off). */
int orvex_testbed_cufile_poll_mode(void);
/* Number of calls made so far to an entry point, and handles registered now. */
long orvex_testbed_cufile_calls(const char *entry_point);
int orvex_testbed_cufile_registered_handles(void);
/* Device buffers (cuFileBufRegister) and streams (cuFileStreamRegister)
 * registered now. */
int orvex_testbed_cufile_registered_buffers(void);
int orvex_testbed_cufile_registered_streams(void);
/* The largest size asked of one read (cuFileRead, or a cuFileReadAsync
 * request when it executes) since the last reset. */
size_t orvex_testbed_cufile_largest_read(void);
/* Whether the driver is open (cuFileDriverOpen without a later close). */
int orvex_testbed_cufile_driver_is_open(void);

/* ---- stand-in kernel NVMe driver ------------------------------------------
 * libnvme_vorna_standin.so interposes open/openat/ioctl/close (preloaded, or
 * linked into a test before libc) and serves the control file: any path whose
 * last components are "proc/nvme-vorna" and that exists (so the library's
 * existence test and open under ORVEX_EXTRA_FSROOT find it).  Every other
 * descriptor goes to the real calls. */
/* Make the nth next call of command `request` (0x5381, 0x5392, 0x5393) fail
 * with errno `err`. */
void orvex_testbed_nvme_vorna_fail(unsigned long request, int nth, int err);
/* Make the next `count` MEMCPY_WAIT calls fail with EINTR before succeeding. */
void orvex_testbed_nvme_vorna_interrupt_waits(int count);
void orvex_testbed_nvme_vorna_reset(void);
/* Number of commands of that request number served so far. */
long orvex_testbed_nvme_vorna_calls(unsigned long request);
/* Descriptors of the control file open now. */
int orvex_testbed_nvme_vorna_open_descriptors(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_TESTBED_H */

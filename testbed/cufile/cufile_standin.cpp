// Placeholder stand-in cuFile (to be replaced by the full stand-in).
#include <cstddef>
#include <sys/types.h>
extern "C" {
// Same layout as CUfileError_t: a cuFile status, then a CUDA result, which every function here
// leaves 0.
struct St { int err; int cu_err; };
typedef struct CUstream_st *CUstream;
// 5001 is kDriverNotInitialized; opening, the property query, handle registration and async reads
// report it, while closing, the setters and the other registrations report success.
St cuFileDriverOpen() { return {5001, 0}; }
St cuFileDriverClose_v2() { return {0, 0}; }
St cuFileDriverGetProperties(void *) { return {5001, 0}; }
St cuFileDriverSetPollMode(bool, size_t) { return {0, 0}; }
St cuFileDriverSetMaxDirectIOSize(size_t) { return {0, 0}; }
St cuFileDriverSetMaxCacheSize(size_t) { return {0, 0}; }
St cuFileDriverSetMaxPinnedMemSize(size_t) { return {0, 0}; }
// The output handle is set to null before the failure is returned.
St cuFileHandleRegister(void **fh, void *) { *fh = nullptr; return {5001, 0}; }
void cuFileHandleDeregister(void *) {}
St cuFileBufRegister(const void *, size_t, int) { return {0, 0}; }
St cuFileBufDeregister(const void *) { return {0, 0}; }
St cuFileStreamRegister(CUstream, unsigned) { return {0, 0}; }
St cuFileStreamDeregister(CUstream) { return {0, 0}; }
// Every read fails with -1 and copies nothing.
ssize_t cuFileRead(void *, void *, size_t, off_t, off_t) { return -1; }
St cuFileReadAsync(void *, void *, size_t *, off_t *, off_t *, ssize_t *, CUstream) { return {5001, 0}; }
}

// What the parts of the stand-in cuFile share: status codes, the driver's
// state behind one lock, and the bookkeeping every entry point starts with.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/fault_plan.h"
#include "standin_cufile_api.h"

namespace standin_cufile {

enum Status : int {
	kSuccess = 0,
	kDriverNotInitialized = 5001,
	kCudaDriverError = 5011,
	kInvalidDevicePointer = 5012,
	kPointerRangeExceeded = 5014,
	kAccessBeyondMapped = 5017,
	kUnsupportedFileType = 5018,
	kUnsupportedOpenFlags = 5019,
	kDirectIoNotSet = 5020,
	kInvalidValue = 5022,
	kAlreadyRegistered = 5023,
	kPointerLookupFailure = 5024,
	kFileAccessError = 5025,
	kHandleNotRegistered = 5027,
	kHandleAlreadyRegistered = 5028,
	kNoMemory = 5043,
};

inline CUfileError_t status(int err, CUresult cu_err = 0) { return CUfileError_t{err, cu_err}; }

struct FileHandle
{
	int fd;
};

struct Driver
{
	std::mutex mutex;
	bool open = false;
	CUfileDrvProps_t props;
	int poll_mode = 0;
	size_t largest_read = 0;
	// Handles are numbers in pointer clothing, never reused, so a stale
	// handle is recognised instead of aliasing a newer one.
	uintptr_t next_handle = 0xcf11e000;
	std::map<CUfileHandle_t, FileHandle> handles;
	std::map<CUdeviceptr, size_t> buffers; // registered base -> length
	std::map<CUstream, unsigned int> streams; // registered, with their flags
	void (*on_register)(int fd, void *arg) = nullptr; // called outside the lock
	void *on_register_arg = nullptr;
	std::map<std::string, long, std::less<>> calls;
	orvex_testbed::FaultPlan<CUfileError_t> faults;
	orvex_testbed::FaultPlan<int64_t> read_results;
};

Driver &driver();

CUfileDrvProps_t default_properties();

// Counts a call of the entry point and returns the status an injected fault
// makes it report, if one is due.
std::optional<CUfileError_t> enter(const char *entry_point);

// Whether cuFileDriverOpen is in force; most calls refuse to work without it.
bool driver_is_open();

} // namespace standin_cufile

// Readable texts for cuFile statuses, as a plain switch on the status code.
#include "gpudirect/cufile_status.h"

namespace {

// The text of every code but 5011, whose text depends on the form asked for.
const char *cufile_code_text(uint32_t code) noexcept
{
	// The code is matched as an unsigned value, so a status's err field and a negated read result
	// reach the same cases. Any code without a case here, including one past the last listed, gets
	// the default text.
	switch (code)
	{
		case 0: return "cufile success";
		case 5001: return "nvidia-fs driver is not loaded. Set allow_compat_mode to true in cufile.json file to enable compatible mode";
		case 5002: return "invalid property";
		case 5003: return "property range error";
		case 5004: return "nvidia-fs driver version mismatch";
		case 5005: return "nvidia-fs driver version read error";
		case 5006: return "driver shutdown in progress";
		case 5007: return "GPUDirect Storage not supported on current platform";
		case 5008: return "GPUDirect Storage not supported on current file";
		case 5009: return "GPUDirect Storage not supported on current GPU";
		case 5010: return "nvidia-fs driver ioctl error";
		case 5012: return "invalid device pointer";
		case 5013: return "invalid pointer memory type";
		case 5014: return "pointer range exceeds allocated address range";
		case 5015: return "cuda context mismatch";
		case 5016: return "access beyond maximum pinned size";
		case 5017: return "access beyond mapped size";
		case 5018: return "unsupported file type";
		case 5019: return "unsupported file open flags";
		case 5020: return "fd direct IO not set";
		case 5022: return "invalid arguments";
		case 5023: return "device pointer already registered";
		case 5024: return "device pointer lookup failure";
		case 5025: return "driver or file access error";
		case 5026: return "driver is already open";
		case 5027: return "file descriptor is not registered";
		case 5028: return "file descriptor is already registered";
		case 5029: return "GPU device not found";
		case 5030: return "internal error";
		case 5031: return "failed to obtain new file descriptor";
		case 5033: return "NVFS driver initialization error";
		case 5034: return "GPUDirect Storage disabled by config on current file";
		case 5035: return "failed to submit batch operation";
		case 5036: return "failed to allocate pinned GPU Memory";
		case 5037: return "queue full for batch operation";
		case 5038: return "cuFile stream operation not supported";
		case 5039: return "batch setup internal error - retry later";
		case 5040: return "batch submit internal error - retry later";
		case 5041: return "batch get status internal error - retry later";
		case 5042: return "batch cancel internal error - retry later";
		case 5043: return "cufile no memory error - retry later";
		case 5044: return "cufile io error";
		case 5045: return "cufile buf registration error";
		case 5046: return "cufile hash operation error";
		case 5047: return "cufile invalid context error";
		case 5048: return "nvfs internal driver error";
		case 5049: return "compat mode off error";
		case 5050: return "GPUDirect Storage Max Error";
		default: return "unknown cufile error";
	}
}

} // namespace

// Returns the text of a status. Most codes use the table above; for a CUDA driver failure it gives
// the driver's own error name from cu_err, because the cuFile code alone says only that the driver
// failed.
const char *__cuFileStrError(CUfileError_t status) noexcept
{
	if (status.err != CU_FILE_CUDA_DRIVER_ERROR)
		return cufile_code_text(static_cast<uint32_t>(status.err));
	const char *name = nullptr;
	// cuGetErrorName may fail, or leave the name null, for a result it does not know. Either case
	// falls through to the fixed text below, so the caller always gets a non-null string.
	if (cuGetErrorName(status.cu_err, &name) == CUDA_SUCCESS && name)
		return name;
	return "Unknown CUDA Driver Error";
}

// A failed asynchronous read leaves bytes_read negative: -1 is a plain I/O error, and any other
// value is a cuFile code negated. For example, -5044 becomes code 5044, "cufile io error".
const char *orvex::cufile_read_result_text(int64_t bytes_read) noexcept
{
	// This is checked before the negation because -1 would otherwise become code 1, which has no
	// case and would read as an unknown error.
	if (bytes_read == -1)
		return "I/O Error";
	// Negated in unsigned arithmetic: INT64_MIN has no positive counterpart.
	uint32_t code = static_cast<uint32_t>(0 - static_cast<uint64_t>(bytes_read));
	// The stored count carries no CUDA result to look up, so only a generic driver text can be
	// given here.
	if (code == CU_FILE_CUDA_DRIVER_ERROR)
		return "CUDA Driver API error";
	return cufile_code_text(code);
}

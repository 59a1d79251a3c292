// Our cuFile declarations against NVIDIA's cufile.h (the header's directory
// comes from the build): record layouts, constants and every call the
// library makes, checked when this file compiles; the status texts, checked
// when it runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "abi_match.h"
#include "cufile_both.h"

// The texts our library gives a status code and a failed read's result
// (our_status_text.cpp).
const char *our_status_text(int code);
const char *our_read_result_text(long long bytes_read);

namespace {

#define SAME_FIELD(ours, theirs, field) \
	static_assert(offsetof(ours, field) == offsetof(theirs, field), #field " moved"); \
	static_assert(::abi_check::same_v<decltype(ours::field), decltype(theirs::field)>, #field " differs")

// The status: the code, then the CUDA driver result.
static_assert(sizeof(ours_CUfileError_t) == sizeof(CUfileError_t));
static_assert(alignof(ours_CUfileError_t) == alignof(CUfileError_t));
SAME_FIELD(ours_CUfileError_t, CUfileError_t, err);
SAME_FIELD(ours_CUfileError_t, CUfileError_t, cu_err);

// The handle descriptor.
static_assert(sizeof(ours_CUfileDescr_t) == sizeof(CUfileDescr_t));
static_assert(alignof(ours_CUfileDescr_t) == alignof(CUfileDescr_t));
SAME_FIELD(ours_CUfileDescr_t, CUfileDescr_t, type);
SAME_FIELD(ours_CUfileDescr_t, CUfileDescr_t, handle);
SAME_FIELD(ours_CUfileDescr_t, CUfileDescr_t, handle.fd);
SAME_FIELD(ours_CUfileDescr_t, CUfileDescr_t, handle.handle);
static_assert(offsetof(ours_CUfileDescr_t, fs_ops) == offsetof(CUfileDescr_t, fs_ops));
static_assert(sizeof(ours_CUfileDescr_t::fs_ops) == sizeof(CUfileDescr_t::fs_ops));
static_assert(::abi_check::same_v<ours_CUfileHandle_t, CUfileHandle_t>);

// The properties record, all twelve fields.
static_assert(sizeof(ours_CUfileDrvProps_t) == sizeof(CUfileDrvProps_t));
static_assert(alignof(ours_CUfileDrvProps_t) == alignof(CUfileDrvProps_t));
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs.major_version);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs.minor_version);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs.poll_thresh_size);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs.max_direct_io_size);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs.dstatusflags);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, nvfs.dcontrolflags);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, fflags);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, max_device_cache_size);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, per_buffer_cache_size);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, max_device_pinned_mem_size);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, max_batch_io_size);
SAME_FIELD(ours_CUfileDrvProps_t, CUfileDrvProps_t, max_batch_io_timeout_msecs);

// Constants.
static_assert(ours_CU_FILE_SUCCESS == CU_FILE_SUCCESS);
static_assert(ours_CU_FILE_CUDA_DRIVER_ERROR == CU_FILE_CUDA_DRIVER_ERROR);
static_assert(ours_CU_FILE_HANDLE_TYPE_OPAQUE_FD == CU_FILE_HANDLE_TYPE_OPAQUE_FD);
static_assert(ours_CUDA_SUCCESS == CUDA_SUCCESS);
#ifdef ORVEX_ABI_HAS_CU_FILE_PARALLEL_IO_SUPPORTED
static_assert(ours_CU_FILE_PARALLEL_IO_SUPPORTED == 1u << CU_FILE_PARALLEL_IO_SUPPORTED);
#endif
#ifdef ORVEX_ABI_EXPECT_STREAMS
static_assert(ours_CU_FILE_STREAM_PAGE_ALIGNED_INPUTS == theirs_CU_FILE_STREAM_PAGE_ALIGNED_INPUTS);
#endif
// The bits the properties text names, by position.
static_assert(CU_FILE_LUSTRE_SUPPORTED == 0 && CU_FILE_WEKAFS_SUPPORTED == 1 &&
              CU_FILE_NFS_SUPPORTED == 2 && CU_FILE_GPFS_SUPPORTED == 3 &&
              CU_FILE_NVME_SUPPORTED == 4 && CU_FILE_NVMEOF_SUPPORTED == 5 &&
              CU_FILE_SCSI_SUPPORTED == 6 && CU_FILE_SCALEFLUX_CSD_SUPPORTED == 7 &&
              CU_FILE_NVMESH_SUPPORTED == 8);
#ifdef ORVEX_ABI_HAS_CU_FILE_BEEGFS_SUPPORTED
static_assert(CU_FILE_BEEGFS_SUPPORTED == 9);
#endif
static_assert(CU_FILE_USE_POLL_MODE == 0 && CU_FILE_ALLOW_COMPAT_MODE == 1);
static_assert(CU_FILE_DYN_ROUTING_SUPPORTED == 0 && CU_FILE_BATCH_IO_SUPPORTED == 1 &&
              CU_FILE_STREAMS_SUPPORTED == 2);

// Every call the library makes that this version of cuFile has.
ABI_SAME_FUNCTION(ours_cuFileDriverOpen, cuFileDriverOpen);
ABI_SAME_FUNCTION(ours_cuFileDriverClose_v2, cuFileDriverClose_v2);
ABI_SAME_FUNCTION(ours_cuFileDriverGetProperties, cuFileDriverGetProperties);
ABI_SAME_FUNCTION(ours_cuFileDriverSetPollMode, cuFileDriverSetPollMode);
ABI_SAME_FUNCTION(ours_cuFileDriverSetMaxDirectIOSize, cuFileDriverSetMaxDirectIOSize);
ABI_SAME_FUNCTION(ours_cuFileDriverSetMaxCacheSize, cuFileDriverSetMaxCacheSize);
ABI_SAME_FUNCTION(ours_cuFileDriverSetMaxPinnedMemSize, cuFileDriverSetMaxPinnedMemSize);
ABI_SAME_FUNCTION(ours_cuFileHandleRegister, cuFileHandleRegister);
ABI_SAME_FUNCTION(ours_cuFileHandleDeregister, cuFileHandleDeregister);
ABI_SAME_FUNCTION(ours_cuFileBufRegister, cuFileBufRegister);
ABI_SAME_FUNCTION(ours_cuFileBufDeregister, cuFileBufDeregister);
ABI_SAME_FUNCTION(ours_cuFileRead, cuFileRead);
#ifdef ORVEX_ABI_HAS_cuFileReadAsync
ABI_SAME_FUNCTION(ours_cuFileStreamRegister, cuFileStreamRegister);
ABI_SAME_FUNCTION(ours_cuFileStreamDeregister, cuFileStreamDeregister);
ABI_SAME_FUNCTION(ours_cuFileReadAsync, cuFileReadAsync);
#elif defined(ORVEX_ABI_EXPECT_STREAMS)
#error "this cufile.h lacks the stream calls the library makes"
#endif
ABI_SAME_FUNCTION(ours_cuGetErrorName, cuGetErrorName);

struct HeaderStatus
{
	int code;
	const char *name;
	const char *text;
};

// The header's own table, as its status-text function spells it.
const HeaderStatus kHeaderStatuses[] = {
#define CUFILE_OP(code, name, string) {code, #name, #string},
	CUFILEOP_STATUS_ENTRIES
#undef CUFILE_OP
};

// Texts that cuFile itself reworded after 1.4.0 (CUDA 11.8); we give the
// newer wording, which the headers of later releases carry.
struct Reworded
{
	int code;
	const char *older;
};
const Reworded kRewordedSince14[] = {
	{5001, "nvidia-fs driver is not loaded"},
	{5035, "failes to submit batch operation"},
	{5036, "Failed to allocate pinned GPU Memory"},
};

bool older_wording(int code, const char *text)
{
	for (const Reworded &r : kRewordedSince14)
		if (r.code == code && std::string(r.older) == text)
			return true;
	return false;
}

// Every code the header lists has the header's text, except the end marker
// of the list (its code moves as cuFile grows; ours is 5050), 5011, whose
// text depends on the CUDA driver's result, and the older wordings above.
TEST(CufileAbi, StatusTextsMatchTheHeader)
{
	int compared = 0;
	for (const HeaderStatus &s : kHeaderStatuses) {
		if (std::string(s.name) == "CU_FILE_IO_MAX_ERROR" || s.code == CU_FILE_CUDA_DRIVER_ERROR)
			continue;
		if (older_wording(s.code, s.text))
			continue;
		EXPECT_STREQ(our_status_text(s.code), s.text) << s.name << " (" << s.code << ")";
		++compared;
	}
	EXPECT_GT(compared, 30);
}

// Its code's text in the header, against what our library makes of it as a
// read result (where 5011 has a fixed text).
TEST(CufileAbi, CudaDriverErrorText)
{
	EXPECT_STREQ(our_read_result_text(-CU_FILE_CUDA_DRIVER_ERROR),
	             cufileop_status_error(CU_FILE_CUDA_DRIVER_ERROR));
}

} // namespace

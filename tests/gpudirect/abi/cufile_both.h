// NVIDIA's cufile.h and our own declarations in one translation unit: ours
// are included under other names (ours_...), so both sets can be compared.
#pragma once

#include <cufile.h>

#ifdef CU_FILE_STREAM_PAGE_ALIGNED_INPUTS
// Its value is kept under theirs_ only when cufile.h defines this macro, before the name is freed
// for our own header. The test reads theirs_ only under ORVEX_ABI_EXPECT_STREAMS.
constexpr unsigned int theirs_CU_FILE_STREAM_PAGE_ALIGNED_INPUTS = CU_FILE_STREAM_PAGE_ALIGNED_INPUTS;
#undef CU_FILE_STREAM_PAGE_ALIGNED_INPUTS
#endif
// These defines must come before our header is included. Each token it declares becomes ours_...,
// so its types, constants and functions stand beside cufile.h's same names instead of colliding
// with them.
#define CU_FILE_STREAM_PAGE_ALIGNED_INPUTS ours_CU_FILE_STREAM_PAGE_ALIGNED_INPUTS
#define CU_FILE_STREAM_ALIGNMENT ours_CU_FILE_STREAM_ALIGNMENT
#define CU_FILE_NO_MEMORY ours_CU_FILE_NO_MEMORY

#include "ours_cuda_names.h"
// ours_cuda_names.h, included just above, already renames the CUDA driver names it lists, so any
// of them met in our cuFile header becomes ours_ too.
#define CUfileError ours_CUfileError
#define CUfileError_t ours_CUfileError_t
#define CU_FILE_SUCCESS ours_CU_FILE_SUCCESS
#define CU_FILE_CUDA_DRIVER_ERROR ours_CU_FILE_CUDA_DRIVER_ERROR
#define CUfileHandle_t ours_CUfileHandle_t
#define CU_FILE_HANDLE_TYPE_OPAQUE_FD ours_CU_FILE_HANDLE_TYPE_OPAQUE_FD
#define CUfileDescr ours_CUfileDescr
#define CUfileDescr_t ours_CUfileDescr_t
#define CUfileDrvProps ours_CUfileDrvProps
#define CUfileDrvProps_t ours_CUfileDrvProps_t
#define CU_FILE_PARALLEL_IO_SUPPORTED ours_CU_FILE_PARALLEL_IO_SUPPORTED
// A renamed function needs no definition: the test uses it only inside decltype, which never calls
// it.
#define cuFileDriverOpen ours_cuFileDriverOpen
#define cuFileDriverClose_v2 ours_cuFileDriverClose_v2
#define cuFileDriverGetProperties ours_cuFileDriverGetProperties
#define cuFileDriverSetPollMode ours_cuFileDriverSetPollMode
#define cuFileDriverSetMaxDirectIOSize ours_cuFileDriverSetMaxDirectIOSize
#define cuFileDriverSetMaxCacheSize ours_cuFileDriverSetMaxCacheSize
#define cuFileDriverSetMaxPinnedMemSize ours_cuFileDriverSetMaxPinnedMemSize
#define cuFileHandleRegister ours_cuFileHandleRegister
#define cuFileHandleDeregister ours_cuFileHandleDeregister
#define cuFileBufRegister ours_cuFileBufRegister
#define cuFileBufDeregister ours_cuFileBufDeregister
// The stream calls are renamed even when cufile.h lacks them; the test compares them only under
// ORVEX_ABI_HAS_cuFileReadAsync.
#define cuFileStreamRegister ours_cuFileStreamRegister
#define cuFileStreamDeregister ours_cuFileStreamDeregister
#define cuFileRead ours_cuFileRead
#define cuFileReadAsync ours_cuFileReadAsync
// Every name renamed above is undefined again after the include, so code that follows sees only
// cufile.h's spellings.
#define cufile_status_value ours_cufile_status_value

#include "gpudirect/cufile_api.h"

#include "ours_cuda_names_end.h"
#undef CUfileError
#undef CUfileError_t
#undef CU_FILE_SUCCESS
#undef CU_FILE_CUDA_DRIVER_ERROR
#undef CUfileHandle_t
#undef CU_FILE_HANDLE_TYPE_OPAQUE_FD
#undef CUfileDescr
#undef CUfileDescr_t
#undef CUfileDrvProps
#undef CUfileDrvProps_t
#undef CU_FILE_PARALLEL_IO_SUPPORTED
#undef cuFileDriverOpen
#undef cuFileDriverClose_v2
#undef cuFileDriverGetProperties
#undef cuFileDriverSetPollMode
#undef cuFileDriverSetMaxDirectIOSize
#undef cuFileDriverSetMaxCacheSize
#undef cuFileDriverSetMaxPinnedMemSize
#undef cuFileHandleRegister
#undef cuFileHandleDeregister
#undef cuFileBufRegister
#undef cuFileBufDeregister
#undef cuFileStreamRegister
#undef cuFileStreamDeregister
#undef cuFileRead
#undef cuFileReadAsync
#undef cufile_status_value
#undef CU_FILE_STREAM_PAGE_ALIGNED_INPUTS
#undef CU_FILE_STREAM_ALIGNMENT
#undef CU_FILE_NO_MEMORY

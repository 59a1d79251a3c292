// Loads the platform and liborvex_extra the way a host process does: the
// CUDA driver first with RTLD_GLOBAL (the library binds its CUDA calls to
// it), cuFile, then the library, then orvex_extra_module_init().
#pragma once

#include <string>

#include "cli.h"
#include "orvex_extra.h"

namespace cli {

// Every exported call, looked up by name when the library is loaded: a
// library that lacks one is refused then.
// clang-format off
#define ORVEX_LIBRARY_CALLS(X)               \
	X(orvex_extra_module_init)               \
	X(gpudirect__driver_init_v2)             \
	X(orvex_extra_get_error)                 \
	X(orvex_extra_register_ereport_callback) \
	X(orvex_extra_register_ereport_level)    \
	X(vfs_fallback__read_file_iov)           \
	X(cufile__read_file_iov_v3)              \
	X(nvme_vorna__read_file_iov)             \
	X(cufile__read_file_async_iov_v3)        \
	X(cufile__driver_open_v2)                \
	X(cufile__driver_close_v2)               \
	X(cufile__map_gpu_memory_v2)             \
	X(cufile__unmap_gpu_memory_v2)           \
	X(cufile__register_stream_v3)            \
	X(cufile__deregister_stream_v3)          \
	X(cufile__get_property_v2)               \
	X(cufile__set_property_v2)               \
	X(nvme_vorna__driver_open)               \
	X(nvme_vorna__driver_close)              \
	X(nvme_vorna__map_gpu_memory)            \
	X(nvme_vorna__unmap_gpu_memory)          \
	X(orvex_init_optimal_gpus)               \
	X(orvex_get_optimal_gpus_v2)             \
	X(orvex_extra_get_cloud_vm_info)         \
	X(orvex_extra_get_cloud_vm_signature)
// clang-format on

struct Library
{
#define X(name) decltype(&::name) name = nullptr;
	ORVEX_LIBRARY_CALLS(X)
#undef X
	std::string path;        // the library file loaded
	std::string platform;    // "stand-in" or "real"
	std::string cuda_path;   // the CUDA driver file loaded
	std::string testbed_dir; // stand-in build directory, empty on the real platform
	std::string build_line;  // what orvex_extra_module_init() returned
	void *cuda = nullptr;    // dlopen handle of the CUDA driver

	// The stand-in GPU, cuFile and kernel driver stand behind every result.
	bool simulated() const
	{
		return platform == "stand-in";
	}
	// After a library call failed: the library has reported its error on
	// standard error already, so the tool adds no second line.
	[[noreturn]] void failed(const char *call) const;
};
#define LIB_CALL(lib, name) (lib).name

// Sets up the environment (--root, verbosity), chooses and loads the
// platform, loads the library and runs its start-up.  May re-execute the
// tool once to preload the stand-in kernel driver.
const Library &load_library(const Args &args);

// What results on the stand-in platform say about themselves.
constexpr const char *SIMULATED_NOTE =
    "simulated: the GPU, cuFile and the nvme_vorna kernel driver are the build tree's stand-ins";

// Applies --root to ORVEX_EXTRA_FSROOT; returns the root ("" for "/").
std::string apply_root(const Args &args);

void remember_argv(char **argv);

} // namespace cli

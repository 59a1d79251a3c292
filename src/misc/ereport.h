// Internal reporting helpers: the gates every call site applies before
// calling orvex_extra_ereport(), and the per-thread metadata report level.
#pragma once

#include "orvex_extra.h"

#define ORVEX_EXPORT extern "C" __attribute__((visibility("default")))

// Every source file is compiled with ORVEX_SUBSYSTEM set to the name of its
// subsystem ("misc", "gpudirect" or "pcie"): reports carry that stable name
// rather than a path, whatever the files are called.
#ifndef ORVEX_SUBSYSTEM
#error "ORVEX_SUBSYSTEM must be defined by the build"
#endif

namespace orvex {

// The level at which the metadata client reports its own failures ('E' or 'I').
int &current_elevel() noexcept;

inline bool info_enabled() noexcept { return *orvex_extra_ereport_level > 0; }
inline bool debug_enabled() noexcept { return *orvex_extra_ereport_level > 1; }

// Every library frame that may hold a lock, a descriptor or memory while it
// reports keeps one of these for its whole body, declared before anything
// it must release: reports made meanwhile fill the error record at once,
// but reach the host's callback only when the outermost scope of the thread
// ends.  A callback may therefore call the library again, or leave by
// longjmp, without finding a lock held or leaking what the call held.
class ReportScope
{
public:
	ReportScope() noexcept;
	~ReportScope();
	ReportScope(const ReportScope &) = delete;
	ReportScope &operator=(const ReportScope &) = delete;
};

} // namespace orvex

// Reports under an explicit function name, for the few reports that the
// design files under another name than the function that makes them.
#define ORVEX_ERROR_AS(func, ...) \
	orvex_extra_ereport('E', ORVEX_SUBSYSTEM, __LINE__, (func), __VA_ARGS__)
#define ORVEX_INFO_AS(func, ...)                                              \
	do {                                                                      \
		if (orvex::info_enabled())                                            \
			orvex_extra_ereport('I', ORVEX_SUBSYSTEM, __LINE__, (func), __VA_ARGS__); \
	} while (0)
#define ORVEX_DEBUG_AS(func, ...)                                             \
	do {                                                                      \
		if (orvex::debug_enabled())                                           \
			orvex_extra_ereport('D', ORVEX_SUBSYSTEM, __LINE__, (func), __VA_ARGS__); \
	} while (0)
// A report at the thread's current_elevel: always when it is 'E', only at
// verbosity > 0 when it is 'I'.
#define ORVEX_CURRENT_AS(func, ...)                                           \
	do {                                                                      \
		int lvl_ = orvex::current_elevel();                                   \
		if (lvl_ == 'E' || orvex::info_enabled())                             \
			orvex_extra_ereport(lvl_, ORVEX_SUBSYSTEM, __LINE__, (func), __VA_ARGS__); \
	} while (0)

#define ORVEX_ERROR(...) ORVEX_ERROR_AS(__func__, __VA_ARGS__)
#define ORVEX_NOTICE(...) \
	orvex_extra_ereport('N', ORVEX_SUBSYSTEM, __LINE__, __func__, __VA_ARGS__)
#define ORVEX_INFO(...) ORVEX_INFO_AS(__func__, __VA_ARGS__)
#define ORVEX_DEBUG(...) ORVEX_DEBUG_AS(__func__, __VA_ARGS__)
#define ORVEX_CURRENT(...) ORVEX_CURRENT_AS(__func__, __VA_ARGS__)

// For definitions of exported variables (declared extern "C" in the header).
#define ORVEX_EXPORT_VAR __attribute__((visibility("default")))

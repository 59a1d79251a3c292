// Stand-in cuFile: opening and closing the driver, its properties and
// their setters, and the test controls over them.
#include <cstring>

#include "common/export.h"
#include "cufile_state.h"
#include "orvex_testbed.h"

using namespace standin_cufile;

namespace {

// Setters are taken at any time, open or not, and judge no value: they only
// change what the properties report.
template <typename Change>
CUfileError_t set_property(const char *entry_point, Change change)
{
	// Every setter counts its call and may report an injected fault first; a faulted setter
	// changes nothing.
	if (auto fault = enter(entry_point))
		return *fault;
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	change(d);
	return status(kSuccess);
}

} // namespace

// A second open while open is harmless and needs no second close.
STANDIN_EXPORT CUfileError_t cuFileDriverOpen(void)
{
	// An injected fault leaves the open flag as it was, so a closed driver stays closed.
	if (auto fault = enter("cuFileDriverOpen"))
		return *fault;
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	d.open = true;
	return status(kSuccess);
}

STANDIN_EXPORT CUfileError_t cuFileDriverClose_v2(void)
{
	if (auto fault = enter("cuFileDriverClose_v2"))
		return *fault;
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	// Closing a driver that is not open reports kDriverNotInitialized, so a second close fails
	// where a second open succeeds.
	if (!d.open)
		return status(kDriverNotInitialized);
	d.open = false;
	return status(kSuccess);
}

STANDIN_EXPORT CUfileError_t cuFileDriverGetProperties(CUfileDrvProps_t *props)
{
	if (auto fault = enter("cuFileDriverGetProperties"))
		return *fault;
	// A null pointer is refused before the open check, so it reports kInvalidValue even while the
	// driver is closed.
	if (!props)
		return status(kInvalidValue);
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	if (!d.open)
		return status(kDriverNotInitialized);
	*props = d.props;
	return status(kSuccess);
}

STANDIN_EXPORT CUfileError_t cuFileDriverSetPollMode(bool poll, size_t poll_threshold_size)
{
	return set_property("cuFileDriverSetPollMode", [&](Driver &d) {
		// Bit 0 of dcontrolflags follows the poll mode and the other control bits are kept; e.g.
		// flags 0b10 become 0b11 with poll on and stay 0b10 with poll off.
		constexpr unsigned int kUsePollMode = 1u << 0;
		d.poll_mode = poll ? 1 : 0;
		d.props.nvfs.poll_thresh_size = poll_threshold_size;
		d.props.nvfs.dcontrolflags = poll ? d.props.nvfs.dcontrolflags | kUsePollMode
		                                  : d.props.nvfs.dcontrolflags & ~kUsePollMode;
	});
}

STANDIN_EXPORT CUfileError_t cuFileDriverSetMaxDirectIOSize(size_t max_direct_io_size)
{
	return set_property("cuFileDriverSetMaxDirectIOSize",
	                    [&](Driver &d) { d.props.nvfs.max_direct_io_size = max_direct_io_size; });
}

STANDIN_EXPORT CUfileError_t cuFileDriverSetMaxCacheSize(size_t max_cache_size)
{
	return set_property("cuFileDriverSetMaxCacheSize", [&](Driver &d) {
		// Narrowed to unsigned int, so a size above the 32-bit range wraps; the pinned-memory
		// setter does the same.
		d.props.max_device_cache_size = static_cast<unsigned int>(max_cache_size);
	});
}

STANDIN_EXPORT CUfileError_t cuFileDriverSetMaxPinnedMemSize(size_t max_pinned_size)
{
	return set_property("cuFileDriverSetMaxPinnedMemSize", [&](Driver &d) {
		d.props.max_device_pinned_mem_size = static_cast<unsigned int>(max_pinned_size);
	});
}

STANDIN_EXPORT void orvex_testbed_cufile_fail(const char *entry_point, int nth, int status_code, int cuda_result)
{
	// The fault is queued under the entry point's name, the same key that enter() passes to
	// faults.next.
	driver().faults.add(entry_point, nth, status(status_code, cuda_result));
}

STANDIN_EXPORT void orvex_testbed_cufile_read_result(int nth, int64_t result)
{
	// All reads share the key "read", the one read_into_device draws from, so cuFileRead and
	// executing async requests consume one sequence.
	driver().read_results.add("read", nth, result);
}

STANDIN_EXPORT void orvex_testbed_cufile_reset(void)
{
	Driver &d = driver();
	// The fault plans are cleared before the lock is taken; the open flag, call counts and
	// registered handles, buffers and streams survive a reset.
	d.faults.clear();
	d.read_results.clear();
	std::lock_guard lock(d.mutex);
	d.props = default_properties();
	d.poll_mode = 0;
	d.largest_read = 0;
	d.on_register = nullptr;
	d.on_register_arg = nullptr;
}

STANDIN_EXPORT void orvex_testbed_cufile_on_handle_register(void (*fn)(int, void *), void *arg)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	// cuFileHandleRegister copies this pair under the lock and calls the hook after releasing it.
	d.on_register = fn;
	d.on_register_arg = arg;
}

STANDIN_EXPORT void orvex_testbed_cufile_set_properties(const struct CUfileDrvProps *props)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	d.props = *props;
}

STANDIN_EXPORT void orvex_testbed_cufile_get_properties(struct CUfileDrvProps *props)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	*props = d.props;
}

STANDIN_EXPORT int orvex_testbed_cufile_poll_mode(void)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	return d.poll_mode;
}

STANDIN_EXPORT long orvex_testbed_cufile_calls(const char *entry_point)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	auto it = d.calls.find(entry_point);
	// An entry point never entered reports 0 without adding a map entry.
	return it == d.calls.end() ? 0 : it->second;
}

STANDIN_EXPORT size_t orvex_testbed_cufile_largest_read(void)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	return d.largest_read;
}

STANDIN_EXPORT int orvex_testbed_cufile_driver_is_open(void)
{
	return driver_is_open() ? 1 : 0;
}

// Interposes the C allocator to fail the n-th allocation of one thread.
// Forwarding goes to glibc's __libc_* entry points, which neither allocate
// nor recurse; the counters are initial-exec thread locals, so touching them
// never allocates either.
#include "allocfail.h"

#include <execinfo.h>
#include <link.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

#define AF_TLS __attribute__((tls_model("initial-exec"))) thread_local
AF_TLS bool armed = false;
// target is the allocation number that fails; 0 never fails and only counts. seen counts
// allocations since the last arm.
AF_TLS long target = 0;
AF_TLS long seen = 0;
AF_TLS bool fired = false;

// Address ranges of the exempt objects' loaded segments.
struct Range
{
	uintptr_t start, end;
};
constexpr int kMaxExempt = 8;
// Names are kept as pointers, not copies, so they must outlive every arm that uses them.
const char *exempt_names[kMaxExempt];
int exempt_count;
Range exempt_ranges[kMaxExempt * 4];
int range_count;
AF_TLS bool walking = false;

int collect_range(dl_phdr_info *info, size_t, void *)
{
	for (int i = 0; i < exempt_count; i++)
	{
		if (!info->dlpi_name || !strstr(info->dlpi_name, exempt_names[i]))
			continue;
		for (int h = 0; h < info->dlpi_phnum && range_count < kMaxExempt * 4; h++)
		{
			const auto &ph = info->dlpi_phdr[h];
			// Only executable load segments matter, because backtrace frames are code addresses;
			// each range is the load bias plus the segment's address.
			if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
				exempt_ranges[range_count++] = {info->dlpi_addr + ph.p_vaddr,
				                                info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
		}
	}
	return 0;
}

// Whether the allocation comes from an exempt object's code.
bool from_exempt_code() noexcept
{
	if (range_count == 0 || walking)
		return false;
	// Allocations made inside backtrace see walking set, so they are neither checked, counted nor
	// failed, and the check cannot recurse.
	walking = true;
	void *frames[64];
	// Only the 64 innermost frames are searched for exempt code.
	int n = backtrace(frames, 64);
	walking = false;
	for (int f = 0; f < n; f++)
	{
		auto pc = reinterpret_cast<uintptr_t>(frames[f]);
		for (int r = 0; r < range_count; r++)
		{
			if (pc >= exempt_ranges[r].start && pc < exempt_ranges[r].end)
				return true;
		}
	}
	return false;
}

bool fail_this_one() noexcept
{
	if (!armed || walking || from_exempt_code())
		return false;
	++seen;
	// seen keeps rising past target, so the equality holds on one call only and the failure fires
	// once per arm.
	if (target > 0 && seen == target)
	{
		fired = true;
		errno = ENOMEM;
		return true;
	}
	return false;
}

} // namespace

extern "C" {

void allocfail_exempt(const char *name)
{
	if (exempt_count < kMaxExempt)
		exempt_names[exempt_count++] = name;
}

void allocfail_arm(long nth)
{
	if (exempt_count > 0)
	{
		range_count = 0;
		// Ranges come from the objects loaded at arm time; an object loaded later is only covered
		// after the next arm.
		dl_iterate_phdr(collect_range, nullptr);
		// The first backtrace loads the unwinder, which allocates.
		void *frame;
		// This runs before armed is set, so the unwinder's own allocation is not counted.
		backtrace(&frame, 1);
	}
	target = nth;
	seen = 0;
	fired = false;
	armed = true;
}

long allocfail_disarm(void)
{
	armed = false;
	return seen;
}

int allocfail_fired(void)
{
	return fired ? 1 : 0;
}

void *malloc(size_t size)
{
	return fail_this_one() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t nmemb, size_t size)
{
	return fail_this_one() ? nullptr : __libc_calloc(nmemb, size);
}

void *realloc(void *ptr, size_t size)
{
	return fail_this_one() ? nullptr : __libc_realloc(ptr, size);
}

void free(void *ptr)
{
	// Frees are never counted or failed.
	__libc_free(ptr);
}

void *memalign(size_t alignment, size_t size)
{
	return fail_this_one() ? nullptr : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	// aligned_alloc, valloc and pvalloc all go through memalign, so each call counts as one
	// allocation.
	return memalign(alignment, size);
}

int posix_memalign(void **memptr, size_t alignment, size_t size)
{
	if (fail_this_one())
		return ENOMEM;
	void *p = __libc_memalign(alignment, size);
	// A real failure of __libc_memalign is also reported as ENOMEM, and *memptr is left untouched.
	if (!p)
		return ENOMEM;
	*memptr = p;
	return 0;
}

void *valloc(size_t size)
{
	return memalign(4096, size);
}

void *pvalloc(size_t size)
{
	// Rounds the size up to whole 4096-byte pages, e.g. 5000 becomes 8192.
	return memalign(4096, (size + 4095) & ~static_cast<size_t>(4095));
}

} // extern "C"

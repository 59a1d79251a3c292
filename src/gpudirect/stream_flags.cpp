// The registered streams' flags, in a map under a lock of its own that is
// never held across a call out of the library.
#include "gpudirect/stream_flags.h"

#include <new>
#include <unordered_map>

#include "misc/owners.h"

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
// Never destroyed: reads may still run while the process exits.
std::unordered_map<CUstream, unsigned int> *registry;

} // namespace

bool orvex::stream_flags_remember(CUstream stream, unsigned int flags) noexcept
{
	MutexGuard guard(&registry_lock);
	try
	{
		if (!registry)
			registry = new std::unordered_map<CUstream, unsigned int>;
		(*registry)[stream] = flags;
	}
	catch (const std::bad_alloc &)
	{
		return false;
	}
	return true;
}

void orvex::stream_flags_forget(CUstream stream) noexcept
{
	MutexGuard guard(&registry_lock);
	if (registry)
		registry->erase(stream);
}

unsigned int orvex::stream_flags_of(CUstream stream) noexcept
{
	MutexGuard guard(&registry_lock);
	if (!registry)
		return 0;
	auto it = registry->find(stream);
	return it == registry->end() ? 0 : it->second;
}

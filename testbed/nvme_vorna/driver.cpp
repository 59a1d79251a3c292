// Stand-in kernel NVMe driver: the commands of the control file.  Mapped
// regions must lie in one device allocation of the CUDA stand-in; copies
// run on a worker thread and MEMCPY_WAIT really waits for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/export.h"
#include "common/fault_plan.h"
#include "nvme_vorna_standin.h"
#include "orvex_testbed.h"
#include "standin_cuda_api.h"

namespace standin_nvme_vorna {
namespace {

// Request numbers that serve tells apart; any other request on the control file fails with ENOTTY,
// and each request also keys the fault plan as its decimal string.
constexpr unsigned long kMapGpuMemory = 0x5381;
constexpr unsigned long kMemcpyWait = 0x5392;
constexpr unsigned long kMemcpySsdToGpuRaw = 0x5393;

// The driver's records, little-endian, as the commands pass them.
struct MapGpuMemory
{
	// Written by map on success with the handle that later copy requests name; map never reads its
	// value on input.
	uint64_t iomap_handle;
	uint64_t reserved;
	// vaddress and length must fall inside one allocation that cuMemGetAddressRange_v2 reports, or
	// map fails with EINVAL.
	uint64_t vaddress;
	uint64_t length;
};
static_assert(sizeof(MapGpuMemory) == 32);

struct MemcpyWait
{
	// The id that submit wrote back; wait erases it once the copy is done, so a second wait on the
	// same id gets ENOENT.
	uint64_t copy_task_id;
	uint64_t reserved;
};
static_assert(sizeof(MemcpyWait) == 16);

struct MemcpySsdToGpuRaw
{
	// Written by submit with the new task id; the other fields are only read.
	uint64_t copy_task_id;
	uint64_t reserved0[2];
	uint64_t iomap_handle;
	// Added to the region's address; each chunk's dest_offset counts from there, and inside checks
	// both against the region's length.
	uint64_t offset;
	// Duplicated by submit, so the caller may close its own descriptor while the copy still runs.
	int32_t file_desc;
	uint32_t nr_chunks;
	// Bytes per page: a chunk covers num_pages * chunk_sz bytes of the file starting at byte
	// first_page * chunk_sz; zero is refused with EINVAL.
	uint32_t chunk_sz;
	uint32_t reserved1;
	// A user address of nr_chunks IoChunk records, read in place during submit and copied into the
	// task; null with a nonzero count gives EFAULT.
	uint64_t chunks;
};
static_assert(sizeof(MemcpySsdToGpuRaw) == 64);

struct IoChunk
{
	uint64_t dest_offset;
	uint32_t first_page;
	uint32_t num_pages;
};
static_assert(sizeof(IoChunk) == 16);

struct Region
{
	CUdeviceptr vaddress;
	uint64_t length;
};

// Held by tasks_, the queue and the worker at once; the worker writes done and error under mutex_,
// and wait reads them under it.
struct Task
{
	uint64_t id;
	CUdeviceptr base; // region address plus the request's offset
	int fd;           // our own duplicate, closed when the copy ends
	uint64_t chunk_sz;
	std::vector<IoChunk> chunks;
	bool done = false;
	int error = 0;
};

// Each pread moves at most this much: a 5 MiB chunk reaches the device in five 1 MiB steps through
// the same bounce buffer.
constexpr size_t kBounceSize = size_t{1} << 20;

class Driver
{
public:
	// base + size - vaddress is the room left in the allocation: one at 0x1000 of 0x3000 bytes
	// accepts vaddress 0x2000 with a length of up to 0x2000.
	int map(MapGpuMemory *rec)
	{
		CUdeviceptr base;
		size_t size;
		if (rec->length == 0 || cuMemGetAddressRange_v2(&base, &size, rec->vaddress) != 0 ||
		    rec->length > base + size - rec->vaddress)
			return EINVAL;
		std::lock_guard lock(mutex_);
		uint64_t handle = next_handle_++;
		regions_[handle] = Region{rec->vaddress, rec->length};
		rec->iomap_handle = handle;
		return 0;
	}

	// Checks run under the lock in this order: unknown handle EINVAL, zero chunk_sz EINVAL, null
	// chunks EFAULT, any chunk outside the region ERANGE; a failed check queues nothing and
	// duplicates no descriptor.
	int submit(MemcpySsdToGpuRaw *rec)
	{
		auto task = std::make_shared<Task>();
		{
			std::lock_guard lock(mutex_);
			auto region = regions_.find(rec->iomap_handle);
			if (region == regions_.end())
				return EINVAL;
			if (rec->chunk_sz == 0)
				return EINVAL;
			if (rec->nr_chunks && !rec->chunks)
				return EFAULT;
			auto *chunks = reinterpret_cast<const IoChunk *>(rec->chunks);
			for (uint32_t i = 0; i < rec->nr_chunks; i++)
				if (!inside(region->second, rec->offset, chunks[i], rec->chunk_sz))
					return ERANGE;
			task->base = region->second.vaddress + rec->offset;
			task->chunk_sz = rec->chunk_sz;
			task->chunks.assign(chunks, chunks + rec->nr_chunks);
		}
		// The copy outlives the command, so it reads through a descriptor of
		// its own, as the kernel would hold a reference to the file.
		task->fd = fcntl(rec->file_desc, F_DUPFD_CLOEXEC, 0);
		// A bad file_desc fails only after the checks above, and no task id is spent on it.
		if (task->fd < 0)
			return EBADF;
		// The id is handed out and the task made visible to wait and to the worker in one locked
		// step, so a wait on the returned id finds the task.
		std::lock_guard lock(mutex_);
		task->id = next_task_++;
		tasks_[task->id] = task;
		queue_.push_back(task);
		if (!worker_started_) {
			// Detached and never joined; it loops forever, taking tasks from queue_, and starts
			// only on the first accepted request.
			std::thread([this] { run(); }).detach();
			worker_started_ = true;
		}
		work_ready_.notify_one();
		rec->copy_task_id = task->id;
		return 0;
	}

	// Each pending interruption makes one wait return EINTR before the lookup, leaving the task in
	// place for a retry; otherwise it blocks until the worker marks the task done, then forgets
	// the id and returns the copy's errno or 0.
	int wait(const MemcpyWait *rec)
	{
		std::unique_lock lock(mutex_);
		if (interrupted_waits_ > 0) {
			--interrupted_waits_;
			return EINTR;
		}
		auto it = tasks_.find(rec->copy_task_id);
		if (it == tasks_.end())
			return ENOENT;
		// Held by value so the task outlives tasks_.erase while its error is read.
		std::shared_ptr<Task> task = it->second;
		task_done_.wait(lock, [&] { return task->done; });
		tasks_.erase(task->id);
		return task->error;
	}

	// Sets rather than adds: a count of 2 makes the next two waits fail with EINTR, and reset
	// passes 0 to drop any still pending.
	void interrupt_waits(int count)
	{
		std::lock_guard lock(mutex_);
		interrupted_waits_ = count;
	}

	void adopt(int fd)
	{
		std::lock_guard lock(mutex_);
		control_fds_.insert(fd);
	}
	bool forget(int fd)
	{
		std::lock_guard lock(mutex_);
		return control_fds_.erase(fd) == 1;
	}
	bool is_control_file(int fd)
	{
		std::lock_guard lock(mutex_);
		return control_fds_.count(fd) == 1;
	}
	int open_descriptors()
	{
		std::lock_guard lock(mutex_);
		return static_cast<int>(control_fds_.size());
	}

	// Adds to the per-request count and returns the new total; an add of 0 only reads it.
	long count_call(unsigned long request, long add)
	{
		std::lock_guard lock(mutex_);
		return calls_[request] += add;
	}

	orvex_testbed::FaultPlan<int> faults;

private:
	// Compares in an order that cannot wrap: offset first, then dest_offset against the room past
	// offset, then the chunk's bytes against the room past start. Example: length 8192, offset
	// 4096, dest_offset 0 passes one 4096-byte page but not two.
	static bool inside(const Region &region, uint64_t offset, const IoChunk &chunk, uint64_t chunk_sz)
	{
		uint64_t bytes = chunk.num_pages * chunk_sz;
		uint64_t start = offset + chunk.dest_offset;
		return offset <= region.length && chunk.dest_offset <= region.length - offset &&
		       bytes <= region.length - start;
	}

	// The bounce buffer is allocated once; if that fails, every task ends with ENOMEM. The lock is
	// dropped around the copy and the close so submit and wait are not held up, and the close
	// comes before done is set, so the duplicate is closed by the time wait returns.
	void run()
	{
		std::unique_ptr<unsigned char, decltype(&free)> bounce(
			static_cast<unsigned char *>(aligned_alloc(4096, kBounceSize)), &free);
		std::unique_lock lock(mutex_);
		for (;;) {
			work_ready_.wait(lock, [&] { return !queue_.empty(); });
			std::shared_ptr<Task> task = queue_.front();
			queue_.pop_front();
			lock.unlock();
			int error = bounce ? copy(*task, bounce.get()) : ENOMEM;
			real().close(task->fd);
			lock.lock();
			task->error = error;
			task->done = true;
			task_done_.notify_all();
		}
	}

	// Each chunk's pages in file order; pages past the end of the file are
	// not copied.  Returns 0 or the errno of the first failure.
	static int copy(const Task &task, unsigned char *bounce)
	{
		for (const IoChunk &chunk : task.chunks) {
			auto pos = static_cast<off_t>(uint64_t{chunk.first_page} * task.chunk_sz);
			uint64_t left = chunk.num_pages * task.chunk_sz;
			CUdeviceptr dst = task.base + chunk.dest_offset;
			while (left > 0) {
				ssize_t got = pread(task.fd, bounce, std::min<uint64_t>(left, kBounceSize), pos);
				// An interrupted read is retried at the same position.
				if (got < 0 && errno == EINTR)
					continue;
				if (got < 0)
					return errno;
				// End of file: the rest of this chunk's device bytes are left as they were, and
				// the next chunk is still copied.
				if (got == 0)
					break;
				if (cuMemcpyHtoD_v2(dst, bounce, static_cast<size_t>(got)) != 0)
					return EFAULT;
				pos += got;
				dst += static_cast<CUdeviceptr>(got);
				left -= static_cast<uint64_t>(got);
			}
		}
		return 0;
	}

	// Guards every field below and the tasks' done and error.
	std::mutex mutex_;
	std::condition_variable work_ready_;
	std::condition_variable task_done_;
	std::set<int> control_fds_;
	std::map<unsigned long, long> calls_;
	// Handles and task ids start away from 0, which is never valid.
	uint64_t next_handle_ = 0x10001;
	uint64_t next_task_ = 0x7a5c001;
	std::map<uint64_t, Region> regions_;
	std::map<uint64_t, std::shared_ptr<Task>> tasks_;
	std::deque<std::shared_ptr<Task>> queue_;
	bool worker_started_ = false;
	int interrupted_waits_ = 0;
};

// Never destroyed: the worker may still copy while the process exits.
Driver &driver()
{
	static Driver *instance = new Driver;
	return *instance;
}

std::string fault_key(unsigned long request)
{
	return std::to_string(request);
}

} // namespace

// Example: "/proc/nvme-vorna" and "proc/nvme-vorna" match, while "/xproc/nvme-vorna" does not,
// because the character before the tail must be '/' or absent.
bool names_control_file(const char *path)
{
	static const char kTail[] = "proc/nvme-vorna";
	constexpr size_t kTailLen = sizeof(kTail) - 1;
	size_t len = path ? strlen(path) : 0;
	if (len < kTailLen || strcmp(path + len - kTailLen, kTail) != 0)
		return false;
	return len == kTailLen || path[len - kTailLen - 1] == '/';
}

void adopt_if_control_file(int fd)
{
	struct stat st;
	// Only a regular file is adopted; any other descriptor opened at such a path keeps going to
	// the real ioctl.
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		driver().adopt(fd);
}

bool forget(int fd)
{
	return driver().forget(fd);
}

bool is_control_file(int fd)
{
	return driver().is_control_file(fd);
}

// Every call is counted, even one that fails or that a fault replaces; a planned fault takes
// precedence over every check, including an unknown request or a null arg.
int serve(unsigned long request, void *arg)
{
	Driver &d = driver();
	d.count_call(request, 1);
	int err;
	if (std::optional<int> fault = d.faults.next(fault_key(request)))
		err = *fault;
	else if (request != kMapGpuMemory && request != kMemcpyWait && request != kMemcpySsdToGpuRaw)
		err = ENOTTY;
	else if (!arg)
		err = EFAULT;
	else if (request == kMapGpuMemory)
		err = d.map(static_cast<MapGpuMemory *>(arg));
	else if (request == kMemcpySsdToGpuRaw)
		err = d.submit(static_cast<MemcpySsdToGpuRaw *>(arg));
	else
		err = d.wait(static_cast<const MemcpyWait *>(arg));
	if (err == 0)
		return 0;
	// The ioctl convention the interposer passes on: -1 with errno set.
	errno = err;
	return -1;
}

} // namespace standin_nvme_vorna

using namespace standin_nvme_vorna;

// Plans err for request through the fault plan, keyed exactly as serve looks it up.
STANDIN_EXPORT void orvex_testbed_nvme_vorna_fail(unsigned long request, int nth, int err)
{
	driver().faults.add(fault_key(request), nth, err);
}

STANDIN_EXPORT void orvex_testbed_nvme_vorna_interrupt_waits(int count)
{
	driver().interrupt_waits(count);
}

// Clears planned faults and pending interruptions only; call counts, regions, tasks and adopted
// descriptors stay.
STANDIN_EXPORT void orvex_testbed_nvme_vorna_reset(void)
{
	driver().faults.clear();
	driver().interrupt_waits(0);
}

STANDIN_EXPORT long orvex_testbed_nvme_vorna_calls(unsigned long request)
{
	return driver().count_call(request, 0);
}

// The number of control file descriptors adopted and not yet closed, so a test can check that each
// was closed.
STANDIN_EXPORT int orvex_testbed_nvme_vorna_open_descriptors(void)
{
	return driver().open_descriptors();
}

// Opening the data file and checking GPU memory against it.
#include "file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli.h"

namespace cli {

DataFile::DataFile(const std::string &path)
    : path_(path), page_size_(uint64_t(sysconf(_SC_PAGESIZE)))
{
	// A FIFO or a device is refused before it is opened: opening one can
	// block for ever or act on the device.  The descriptor is checked again
	// (without blocking) in case the path changed in between.
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		fail("cannot open '" + path + "': " + strerror(errno));
	if (!S_ISREG(st.st_mode))
		fail("'" + path + "' is not a regular file");
	fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd_ < 0)
		fail("cannot open '" + path + "': " + strerror(errno));
	if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
	{
		close(fd_);
		fail("'" + path + "' is not a regular file");
	}
	size_ = st.st_size;
}

DataFile::~DataFile()
{
	close(fd_);
}

uint64_t DataFile::verify(const CudaDriver &cuda, const DeviceBuffer &buffer,
                          const std::vector<PageRange> &ranges) const
{
	std::vector<unsigned char> gpu(buffer.size()), disk;
	cuda.copy_to_host(gpu.data(), buffer.ptr(), gpu.size());
	uint64_t dest = 0, compared = 0;
	for (const auto &r : ranges)
	{
		uint64_t pos = uint64_t(r.first) * page_size_, len = uint64_t(r.count) * page_size_;
		uint64_t in_file =
		    pos >= uint64_t(size_) ? 0 : std::min<uint64_t>(len, uint64_t(size_) - pos);
		disk.resize(in_file);
		for (uint64_t done = 0; done < in_file;)
		{
			ssize_t n = pread(fd_, disk.data() + done, in_file - done, off_t(pos + done));
			if (n <= 0)
				fail("cannot read '" + path_ +
				     "': " + (n < 0 ? strerror(errno) : "the file shrank"));
			done += uint64_t(n);
		}
		if (std::memcmp(gpu.data() + dest, disk.data(), in_file) != 0)
		{
			uint64_t i = 0;
			while (gpu[dest + i] == disk[i])
				i++;
			char detail[160];
			snprintf(detail, sizeof(detail),
			         "byte %lu of '%s' differs in GPU memory (file 0x%02x, GPU 0x%02x)",
			         (unsigned long)(pos + i), path_.c_str(), disk[i], gpu[dest + i]);
			fail(detail);
		}
		compared += in_file;
		dest += len;
	}
	return compared;
}

} // namespace cli

// Reads made before gpudirect__driver_init_v2() has set the page size up
// are refused: with no page size every chunk would be empty, and a read
// would claim its pages without copying a byte.  This program never
// initialises the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "orvex_extra.h"
#include "test_support.h"

namespace {

TEST(ReadsBeforeInit, EveryReadIsRefusedWithAnError)
{
	orvex_test::TempDir dir;
	std::string path = dir.write_file("data", std::string(8192, 'd'));
	uint64_t iov[3] = {1, 0, uint64_t{2} << 32}; // one chunk: pages 0 and 1
	const auto *vec = reinterpret_cast<const IoVector *>(iov);
	char host[4096];
	const std::string message =
		"gpudirect__driver_init_v2() must be called before '" + path + "' can be read";

	// The cuFile driver is open, so the asynchronous read gets as far as the file.
	ASSERT_EQ(cufile__driver_open_v2(), 0);
	struct Case
	{
		const char *entry;
		int rc;
	};
	uint32_t direct = 77, vfs = 77, status = 77;
	orvex_test::ReportCapture capture;
	for (const Case &c :
	     {Case{"vfs_fallback", vfs_fallback__read_file_iov(path.c_str(), 0, 0, host, sizeof(host),
	                                                       0, vec, &direct, &vfs)},
	      Case{"cufile", cufile__read_file_iov_v3(path.c_str(), 0, 0, vec, &direct, &vfs)},
	      Case{"cufile_async", cufile__read_file_async_iov_v3(path.c_str(), 0, 0, vec, nullptr,
	                                                          &status, &direct, &vfs)},
	      Case{"nvme_vorna", nvme_vorna__read_file_iov(path.c_str(), 1, 0, vec, &direct, &vfs)}})
	{
		SCOPED_TRACE(c.entry);
		EXPECT_EQ(c.rc, -1);
	}
	ASSERT_EQ(capture.reports().size(), 4u) << capture.dump();
	for (const orvex_test::Report &r : capture.reports())
	{
		EXPECT_EQ(r.level, 'E');
		EXPECT_EQ(r.message, message);
	}
	EXPECT_EQ(orvex_test::take_error().errcode, EINVAL);
	EXPECT_EQ(direct, 77u);
	EXPECT_EQ(vfs, 77u);
	EXPECT_EQ(status, 77u);
	cufile__driver_close_v2();
}

} // namespace

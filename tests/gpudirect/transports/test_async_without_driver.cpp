// An asynchronous read before the cuFile driver was ever opened has no
// largest request to split at: it is refused before anything is opened.
#include "transport_fixture.h"

using namespace transport_test;

TEST(AsyncReadWithoutDriver, IsRefusedBeforeOpeningTheFile)
{
	reset_platform();
	orvex_test::TempDir dir;
	PatternFile file(dir, "data", 8 * page_size());
	DeviceBuffer dev(8 * page_size());
	Stream stream;
	IoVec vec({{0, 0, 2}});
	int fds = orvex_test::count_open_fds();
	uint32_t status = 99, direct = 99, vfs = 99;

	EXPECT_EQ(cufile__read_file_async_iov_v3(file.path().c_str(), dev.ptr(), 0, vec.get(),
	                                         stream.get(), &status, &direct, &vfs),
	          -1);
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_NE(err.message.find("the cuFile driver is not open"), std::string::npos) << err.message;
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleRegister"), 0);
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileReadAsync"), 0);
	EXPECT_EQ(orvex_test::count_open_fds(), fds);
	stream.synchronize();
	EXPECT_EQ(status, 99u);
	EXPECT_EQ(direct, 99u);
	EXPECT_EQ(vfs, 99u);
}

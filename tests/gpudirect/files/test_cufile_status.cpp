// cuFile status texts, in both forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gpudirect/cufile_status.h"

namespace {

// One expected text per status code, shared by the status-struct form and the negated read-result
// form.
struct Case
{
	int code;
	const char *text;
};

// Known codes come first, then codes in the gaps and outside the range, all of which give the same
// unknown text; 5011 is left out because its status text depends on the CUDA half, and
// CudaDriverErrorTakesTheDriverName tests it separately.
const Case kTable[] = {
	{0, "cufile success"},
	{5001, "nvidia-fs driver is not loaded. Set allow_compat_mode to true in cufile.json file to enable compatible mode"},
	{5002, "invalid property"},
	{5003, "property range error"},
	{5004, "nvidia-fs driver version mismatch"},
	{5005, "nvidia-fs driver version read error"},
	{5006, "driver shutdown in progress"},
	{5007, "GPUDirect Storage not supported on current platform"},
	{5008, "GPUDirect Storage not supported on current file"},
	{5009, "GPUDirect Storage not supported on current GPU"},
	{5010, "nvidia-fs driver ioctl error"},
	{5012, "invalid device pointer"},
	{5013, "invalid pointer memory type"},
	{5014, "pointer range exceeds allocated address range"},
	{5015, "cuda context mismatch"},
	{5016, "access beyond maximum pinned size"},
	{5017, "access beyond mapped size"},
	{5018, "unsupported file type"},
	{5019, "unsupported file open flags"},
	{5020, "fd direct IO not set"},
	{5022, "invalid arguments"},
	{5023, "device pointer already registered"},
	{5024, "device pointer lookup failure"},
	{5025, "driver or file access error"},
	{5026, "driver is already open"},
	{5027, "file descriptor is not registered"},
	{5028, "file descriptor is already registered"},
	{5029, "GPU device not found"},
	{5030, "internal error"},
	{5031, "failed to obtain new file descriptor"},
	{5033, "NVFS driver initialization error"},
	{5034, "GPUDirect Storage disabled by config on current file"},
	{5035, "failed to submit batch operation"},
	{5036, "failed to allocate pinned GPU Memory"},
	{5037, "queue full for batch operation"},
	{5038, "cuFile stream operation not supported"},
	{5039, "batch setup internal error - retry later"},
	{5040, "batch submit internal error - retry later"},
	{5041, "batch get status internal error - retry later"},
	{5042, "batch cancel internal error - retry later"},
	{5043, "cufile no memory error - retry later"},
	{5044, "cufile io error"},
	{5045, "cufile buf registration error"},
	{5046, "cufile hash operation error"},
	{5047, "cufile invalid context error"},
	{5048, "nvfs internal driver error"},
	{5049, "compat mode off error"},
	{5050, "GPUDirect Storage Max Error"},
	// not in the table
	{1, "unknown cufile error"},
	{4999, "unknown cufile error"},
	{5000, "unknown cufile error"},
	{5021, "unknown cufile error"},
	{5032, "unknown cufile error"},
	{5051, "unknown cufile error"},
	{99999, "unknown cufile error"},
	{-5002, "unknown cufile error"},
};

// Builds the status with the code first and the CUDA result second; the CUDA half defaults to 0,
// so most cases need only the code.
CUfileError_t status(int code, int cuda_result = 0)
{
	return CUfileError_t{code, cuda_result};
}

TEST(CufileStatus, EveryCodeInBothForms)
{
	for (const Case &c : kTable)
	{
		// Tags any failure with the code, since one loop covers every case.
		SCOPED_TRACE(c.code);
		EXPECT_STREQ(__cuFileStrError(status(c.code)), c.text);
		// The CUDA half only matters for 5011.
		EXPECT_STREQ(__cuFileStrError(status(c.code, 700)), c.text);
		// Codes 0, 1 and negative codes are skipped in read-result form. -1 has its own text, "I/O
		// Error", as ReadResultForm checks; 0 negates to itself; and -5002 would negate to a
		// positive value.
		if (c.code > 1)
		{
			// The code is widened to int64_t before negating, matching the argument type of
			// cufile_read_result_text.
			EXPECT_STREQ(orvex::cufile_read_result_text(-static_cast<int64_t>(c.code)), c.text);
		}
	}
}

TEST(CufileStatus, StatusTravelsAsOneSixtyFourBitValue)
{
	// The high half is the CUDA result, the low half the code.
	CUfileError_t st = status(5002, 0x7fffffff);
	// Worked number: 5002 is 0x138a, so the low 32 bits read 0x0000138a and the high 32 bits hold
	// 0x7fffffff.
	EXPECT_EQ(cufile_status_value(st), 0x7fffffff0000138aull);
	// Even with a nonzero CUDA half, any code other than 5011 takes its own table text.
	EXPECT_STREQ(__cuFileStrError(st), "invalid property");
}

TEST(CufileStatus, CudaDriverErrorTakesTheDriverName)
{
	// CUDA_SUCCESS is a name every driver knows.
	EXPECT_STREQ(__cuFileStrError(status(5011, 0)), "CUDA_SUCCESS");
	// Results the driver has no name for, whether large or negative, get the generic text.
	EXPECT_STREQ(__cuFileStrError(status(5011, 123456789)), "Unknown CUDA Driver Error");
	EXPECT_STREQ(__cuFileStrError(status(5011, -1)), "Unknown CUDA Driver Error");
}

TEST(CufileStatus, ReadResultForm)
{
	EXPECT_STREQ(orvex::cufile_read_result_text(-1), "I/O Error");
	// In read-result form 5011 has a fixed text rather than a driver name, since no CUDA half
	// travels with a read result.
	EXPECT_STREQ(orvex::cufile_read_result_text(-5011), "CUDA Driver API error");
	EXPECT_STREQ(orvex::cufile_read_result_text(-5044), "cufile io error");
	// -r is taken as a 32-bit code: 2^32 + 5002 reads as 5002.
	EXPECT_STREQ(orvex::cufile_read_result_text(-((int64_t{1} << 32) + 5002)), "invalid property");
	// The most negative value has no positive counterpart; its low half is 0.
	EXPECT_STREQ(orvex::cufile_read_result_text(INT64_MIN), "cufile success");
	// A gap code in read-result form gets the same unknown text as in status form.
	EXPECT_STREQ(orvex::cufile_read_result_text(-5021), "unknown cufile error");
}

} // namespace

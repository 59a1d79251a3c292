// The cuFile properties as JSON text in the caller's buffer, and settings
// changed by name with strictly parsed values.
#include "transport_fixture.h"

#include <climits>
#include <cstring>

#include "gpudirect/cufile_api.h"

using namespace transport_test;

namespace {

// Every test starts with the driver open over sample properties whose flag words are 0x11, 2 and
// 4, and TearDown closes it.
class CufileProperties : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_platform();
		set_sample_properties(0x11, 2, 4);
		ASSERT_EQ(cufile__driver_open_v2(), 0);
	}
	void TearDown() override { cufile__driver_close_v2(); }

	// Builds the exact JSON text expected from cufile__get_property_v2. Each flag slot brings its
	// own trailing separator, because the output differs between slots: a null status prints
	// "null," and a null feature list prints "null, ", while a null control list has no comma at
	// all.
	static std::string text_with(const std::string &status, const std::string &control,
	                             const std::string &features)
	{
		return "{ \"nvfs\" : { \"major_version\" : 2, \"minor_version\" : 17, "
		       "\"poll_threshold_size\" : 4, \"max_direct_io_size\" : 16384, "
		       "\"driver_status_flags\" : " + status +
		       " \"driver_control_flags\" : " + control +
		       " }, \"feature_flags\" : " + features +
		       " \"max_device_cache_size\" : 5, \"per_buffer_cache_size\" : 6, "
		       "\"max_device_pinned_mem_size\" : 7, \"max_batch_io_size\" : 8, "
		       "\"max_batch_io_timeout_msecs\" : 9}";
	}

	// Also checks that the returned count equals the length of the text actually written.
	static std::string get_text()
	{
		char buf[2048] = "";
		int n = cufile__get_property_v2(buf, sizeof(buf));
		EXPECT_EQ(n, static_cast<int>(strlen(buf)));
		return buf;
	}

	// Reads the threshold straight from the testbed properties, not through the library under
	// test.
	static size_t threshold()
	{
		CUfileDrvProps_t p;
		orvex_testbed_cufile_get_properties(&p);
		return p.nvfs.poll_thresh_size;
	}
};

struct FlagCase
{
	unsigned int status, control, features;
	std::string status_text, control_text, feature_text;
};

TEST_F(CufileProperties, FlagListsByteForByte)
{
	// A zero flag word prints as null, while a word that has only bits outside the named set, such
	// as 0x400, prints as an empty list. An all-ones status word lists all ten status names in bit
	// order.
	const std::vector<FlagCase> cases = {
		{0, 0, 0, "null,", "null", "null, "},
		{0x11, 2, 4, "[ \"LUSTER\", \"NVME\" ],", "[ \"ALLOW_COMPAT_MODE\" ]", "[ \"STREAMS\" ],"},
		{0x2, 3, 7, "[ \"WAKAFS\" ],", "[ \"USE_POLL_MODE\", \"ALLOW_COMPAT_MODE\" ]",
		 "[ \"DYN_ROUTING\", \"BATCH_IO\", \"STREAMS\" ],"},
		{0x400, 4, 8, "[],", "[]", "[],"},
		{0xFFFFFFFF, 0, 0x9,
		 "[ \"LUSTER\", \"WAKAFS\", \"NFS\", \"GPFS\", \"NVME\", \"NVMEOF\", \"SCSI\", "
		 "\"SCALEFLUX_CSD\", \"NVMESH\", \"BEEGFS\" ],",
		 "null", "[ \"DYN_ROUTING\" ],"},
	};
	for (const FlagCase &c : cases)
	{
		SCOPED_TRACE(c.status_text + " / " + c.control_text + " / " + c.feature_text);
		set_sample_properties(c.status, c.control, c.features);
		EXPECT_EQ(get_text(), text_with(c.status_text, c.control_text, c.feature_text));
	}
}

TEST_F(CufileProperties, ShortBufferGetsCutTerminatedTextAndFullLength)
{
	const std::string full = get_text();
	const int len = static_cast<int>(full.size());
	// Works like snprintf: the return value is always the full length. With size 1 the kept length
	// is 0, so only the terminator is written; with size equal to the full length the last
	// character is dropped; with one byte more the whole text fits.
	for (size_t size : {size_t{1}, size_t{2}, size_t{20}, full.size(), full.size() + 1})
	{
		SCOPED_TRACE("buffer of " + std::to_string(size));
		// The eight '#' bytes past the stated size catch any write beyond the buffer.
		std::vector<char> buf(size + 8, '#');
		EXPECT_EQ(cufile__get_property_v2(buf.data(), size), len);
		size_t kept = std::min(size - 1, full.size());
		EXPECT_EQ(std::string(buf.data()), full.substr(0, kept));
		for (size_t i = size; i < buf.size(); i++)
			ASSERT_EQ(buf[i], '#') << "written past the buffer at " << i;
	}
	// A null buffer with size zero still returns the length, so callers can size their buffer
	// first.
	EXPECT_EQ(cufile__get_property_v2(nullptr, 0), len);
}

TEST_F(CufileProperties, GetFailureWritesNothing)
{
	orvex_testbed_cufile_fail("cuFileDriverGetProperties", 1, 5001, 0);
	char buf[16] = "untouched";
	// A failed query returns -1 and leaves the buffer untouched. The error is recorded under the
	// library function's own name.
	EXPECT_EQ(cufile__get_property_v2(buf, sizeof(buf)), -1);
	EXPECT_STREQ(buf, "untouched");
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_EQ(err.funcname, "cufile__get_property_v2");
	EXPECT_EQ(err.message.rfind("failed on cuFileDriverGetProperties: nvidia-fs driver is not loaded", 0), 0u)
		<< err.message;
}

TEST_F(CufileProperties, PollModeKeepsTheThreshold)
{
	// Setting the threshold also turns poll mode on (mode 1).
	ASSERT_EQ(cufile__set_property_v2("poll_threshold_size", "64"), 0);
	EXPECT_EQ(orvex_testbed_cufile_poll_mode(), 1);
	EXPECT_EQ(threshold(), 64u);

	// Turning poll mode off keeps the stored threshold of 64.
	ASSERT_EQ(cufile__set_property_v2("poll_mode", "0"), 0);
	EXPECT_EQ(orvex_testbed_cufile_poll_mode(), 0);
	EXPECT_EQ(threshold(), 64u);

	// Any nonzero mode value such as 2 is stored as 1, and the threshold still survives.
	ASSERT_EQ(cufile__set_property_v2("poll_mode", "2"), 0);
	EXPECT_EQ(orvex_testbed_cufile_poll_mode(), 1);
	EXPECT_EQ(threshold(), 64u);
}

TEST_F(CufileProperties, ValuesAreParsedStrictly)
{
	struct ValueCase
	{
		const char *value;
		bool accepted;
		size_t passed;
	};
	// Leading whitespace and a sign are accepted. Trailing characters, hex, fractions, empty input
	// and values past the long long range are refused. "-1" is accepted and wraps to the largest
	// size_t.
	const std::vector<ValueCase> cases = {
		{"", false, 0}, {"12abc", false, 0}, {"1.5", false, 0}, {" ", false, 0},
		{"42 ", false, 0}, {"0x10", false, 0}, {"99999999999999999999", false, 0},
		{"-99999999999999999999", false, 0},
		{" 42", true, 42}, {"+7", true, 7}, {"-1", true, static_cast<size_t>(-1)},
		{"9223372036854775807", true, static_cast<size_t>(LLONG_MAX)},
	};
	for (const ValueCase &c : cases)
	{
		SCOPED_TRACE(std::string("value '") + c.value + "'");
		// A refused value must make no cuFileDriverSetPollMode call, which the unchanged call
		// count proves.
		long before = orvex_testbed_cufile_calls("cuFileDriverSetPollMode");
		int rc = cufile__set_property_v2("poll_threshold_size", c.value);
		orvex_test::PendingError err = orvex_test::take_error();
		if (!c.accepted)
		{
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(err.message, std::string("invalid argument '") + c.value +
			                           "' for poll_threshold_size");
			EXPECT_EQ(orvex_testbed_cufile_calls("cuFileDriverSetPollMode"), before);
			continue;
		}
		EXPECT_EQ(rc, 0) << err.message;
		EXPECT_EQ(threshold(), c.passed);
	}
}

TEST_F(CufileProperties, NamesAreMatchedExactly)
{
	// Names are compared exactly: a different case, a trailing space, an empty name and a bare
	// prefix of a real name are all refused.
	for (const char *name : {"Poll_Mode", "poll_mode ", "", "max_direct_io"})
	{
		SCOPED_TRACE(name);
		EXPECT_EQ(cufile__set_property_v2(name, "1"), -1);
		EXPECT_EQ(orvex_test::take_error().message,
		          std::string("unknown property name '") + name + "'");
	}
	// The new size is written into the driver properties, where the testbed reads it back as 2048.
	ASSERT_EQ(cufile__set_property_v2("max_direct_io_size", "2048"), 0);
	CUfileDrvProps_t p;
	orvex_testbed_cufile_get_properties(&p);
	EXPECT_EQ(p.nvfs.max_direct_io_size, 2048u);
	EXPECT_EQ(cufile__set_property_v2("max_cache_size", "1024"), 0);
	EXPECT_EQ(cufile__set_property_v2("max_pinned_memory_size", "4096"), 0);
}

TEST_F(CufileProperties, SetterFailureNamesItsCall)
{
	struct SetterCase
	{
		const char *name;
		const char *entry_point;
	};
	// Both poll settings go through cuFileDriverSetPollMode, so a failure in either one names that
	// call, and the error is recorded under cufile__set_property_v2.
	for (const SetterCase &c : {SetterCase{"poll_mode", "cuFileDriverSetPollMode"},
	                            SetterCase{"poll_threshold_size", "cuFileDriverSetPollMode"},
	                            SetterCase{"max_direct_io_size", "cuFileDriverSetMaxDirectIOSize"},
	                            SetterCase{"max_cache_size", "cuFileDriverSetMaxCacheSize"},
	                            SetterCase{"max_pinned_memory_size", "cuFileDriverSetMaxPinnedMemSize"}})
	{
		SCOPED_TRACE(c.name);
		orvex_testbed_cufile_fail(c.entry_point, 1, 5003, 0);
		EXPECT_EQ(cufile__set_property_v2(c.name, "1"), -1);
		orvex_test::PendingError err = orvex_test::take_error();
		EXPECT_EQ(err.message, std::string("failed on ") + c.entry_point + ": property range error");
		EXPECT_EQ(err.funcname, "cufile__set_property_v2");
	}
	// Setting poll_mode reads the current properties first, so a failure in that read fails the
	// whole set and is named in the message.
	orvex_testbed_cufile_fail("cuFileDriverGetProperties", 1, 5003, 0);
	EXPECT_EQ(cufile__set_property_v2("poll_mode", "1"), -1);
	EXPECT_EQ(orvex_test::take_error().message,
	          "failed on cuFileDriverGetProperties: property range error");
}

} // namespace

// cuFile property names and values (split at the first NUL byte), then the
// property text into a buffer of an input-chosen size.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "orvex_extra.h"
#include "orvex_testbed.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	orvex_fuzz::silence_reports();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	// The first byte opens or closes the driver and sizes the buffer.
	bool open = data[0] & 1;
	size_t bufsz = data[0] >> 1;
	if (open)
		cufile__driver_open_v2();
	orvex_fuzz::Piece pieces[2];
	orvex_fuzz::split_input(data + 1, size - 1, pieces, 2);
	std::string name(reinterpret_cast<const char *>(pieces[0].data), pieces[0].size);
	std::string value(reinterpret_cast<const char *>(pieces[1].data), pieces[1].size);
	cufile__set_property_v2(name.c_str(), value.c_str());

	std::vector<char> buf(bufsz + 1, '\x7f');
	int len = cufile__get_property_v2(bufsz ? buf.data() : nullptr, bufsz);
	// The text always ends inside the buffer, and nothing beyond it is written.
	if (bufsz > 0 && len >= 0 && !memchr(buf.data(), '\0', bufsz))
		abort();
	if (buf[bufsz] != '\x7f')
		abort();
	if (open)
		cufile__driver_close_v2();
	orvex_testbed_cufile_reset();
	return 0;
}

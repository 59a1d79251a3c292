// The metadata client's response bodies, delivered to its receive callback
// in pieces of input-chosen sizes, as libcurl would: the body must be kept
// whole and terminated, or refused past its bound.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "misc/metadata_client.h"

using orvex::cloud::ResponseSlot;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	orvex_fuzz::silence_reports();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	// The first two bytes give the piece size (libcurl hands over pieces of
	// many bytes) and a repeat factor that makes bodies past the bound from
	// short inputs.
	size_t piece = (size_t{data[0]} + 1) * 256;
	size_t repeat = size_t{data[1]} * 4 + 1;
	data += 2;
	size -= 2;

	ResponseSlot slot;
	size_t delivered = 0;
	bool refused = false;
	for (size_t r = 0; r < repeat && !refused; r++)
	{
		for (size_t off = 0; off < size && !refused; off += piece)
		{
			size_t n = size - off < piece ? size - off : piece;
			size_t taken = orvex::cloud::__curl_recv_data_callback(
				const_cast<char *>(reinterpret_cast<const char *>(data + off)), 1, n, &slot);
			if (taken == n)
				delivered += n;
			else if (taken == 0 && slot.too_large)
				refused = true;
			else
				abort();
		}
	}
	if (refused != slot.too_large)
		abort();
	if (slot.length != delivered || slot.length > orvex::cloud::kMaxResponseBody)
		abort();
	if (delivered > 0 && (slot.text[slot.length] != '\0' ||
	                      memcmp(slot.text, data, delivered < size ? delivered : size) != 0))
		abort();
	return 0;
}

// Our status texts, compiled apart from NVIDIA's header.
#include "gpudirect/cufile_status.h"

const char *our_status_text(int code)
{
	return __cuFileStrError(CUfileError_t{code, 0});
}

const char *our_read_result_text(long long bytes_read)
{
	return orvex::cufile_read_result_text(bytes_read);
}

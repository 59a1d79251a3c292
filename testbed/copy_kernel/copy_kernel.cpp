// The GPU copy kernel that NVIDIA's cuFile launches for reads on a stream,
// standing in for the GPU: preloaded into a process that runs the real
// libcufile.so.0 over the stand-in CUDA driver, it replaces cuFile's own
// launch wrapper (which needs the CUDA runtime's GPU code) with a copy the
// stand-in driver performs in stream order.
#include "common/export.h"
#include "orvex_testbed.h"

// desc: {source host address, destination device address, bytes}, filled
// in by cuFile before the stream reaches the copy.  The grid and block
// sizes only shape the GPU's work.
STANDIN_EXPORT bool cuFileCopyGpuWrap(void *desc, CUstream_st *stream, unsigned int, unsigned int)
{
	return orvex_testbed_cuda_launch_copy(stream, desc) == 0;
}

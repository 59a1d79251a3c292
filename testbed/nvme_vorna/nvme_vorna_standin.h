// What the interposer and the stand-in kernel driver share: the control
// file's descriptors, the commands it serves, and the real calls beneath.
#pragma once

#include <sys/types.h>

namespace standin_nvme_vorna {

// The libc calls that the interposer stands in front of.
struct RealCalls
{
	int (*open)(const char *, int, ...);
	int (*openat)(int, const char *, int, ...);
	int (*open_2)(const char *, int);
	int (*openat_2)(int, const char *, int);
	int (*ioctl)(int, unsigned long, ...);
	int (*close)(int);
};
const RealCalls &real();

// Whether a path names the control file: its last two components are
// "proc/nvme-vorna".  The descriptor must still turn out a regular file.
bool names_control_file(const char *path);
// Remembers fd as a control file descriptor when it is one.
void adopt_if_control_file(int fd);
// Forgets fd; true when it was a control file descriptor.
bool forget(int fd);
bool is_control_file(int fd);

// Serves one command on the control file: 0, or -1 with errno set.
int serve(unsigned long request, void *arg);

} // namespace standin_nvme_vorna

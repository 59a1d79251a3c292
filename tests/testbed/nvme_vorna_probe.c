/* Issues one MAP_GPU_MEMORY command on the file named by argv[1] and prints
 * the errno it got (0 on success); run with and without the stand-in kernel
 * driver preloaded.  Not linked with the stand-in. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0)
		return 3;
	/* A region at device address 0 that nothing allocated. */
	uint64_t rec[4] = {0, 0, 0, 4096};
	int rc = ioctl(fd, 0x5381, rec);
	printf("%d\n", rc == 0 ? 0 : errno);
	close(fd);
	return 0;
}

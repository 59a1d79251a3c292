// Small text helpers of the topology: the per-thread sysfs line reader and
// bounded copies and trims of what it returns.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "misc/ereport.h"
#include "pcie/topology.h"

namespace orvex {

namespace {
// One buffer per thread, so the text sysfs_read_line returns stays valid until the same thread's
// next call, and threads never overwrite each other's line.
thread_local char sysfs_line_buf[4096];
} // namespace

bool read_small_file(const char *path, char *buf, size_t size) noexcept
{
	UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	size_t len = 0;
	// Reads stop one byte short of size so the terminator at buf[len] always fits; a file longer
	// than size - 1 bytes is cut there.
	while (len < size - 1)
	{
		ssize_t n = read(fd.get(), buf + len, size - 1 - len);
		if (n > 0)
			len += static_cast<size_t>(n);
		else if (n == 0)
			break;
		else if (errno != EINTR)
		{
			// Any other read error drops what was already read, so the caller gets an empty text
			// but still true, since the file did open.
			len = 0;
			break;
		}
	}
	buf[len] = '\0';
	return true;
}

namespace {

template <typename T>
T *noting_memory(T *opened) noexcept
{
	// Only ENOMEM marks the model; a path that does not exist also gives null but leaves the flag
	// clear, so callers can treat it as absent.
	if (!opened && errno == ENOMEM)
	{
		ORVEX_ERROR("out of memory");
		topology().topology_out_of_memory = true;
	}
	return opened;
}

} // namespace

DIR *open_sysfs_dir(const char *path) noexcept
{
	return noting_memory(opendir(path));
}

FILE *open_sysfs_file(const char *path) noexcept
{
	return noting_memory(fopen(path, "re"));
}

const char *sysfs_read_line(const char *path) noexcept
{
	char *buf = sysfs_line_buf;
	if (!read_small_file(path, buf, sizeof(sysfs_line_buf)))
		return nullptr;
	// Only the first line is kept. The result points into the per-thread buffer, past any leading
	// whitespace.
	if (char *nl = strchr(buf, '\n'))
		*nl = '\0';
	return trim_text(buf);
}

void read_attribute(char *field, size_t size, const char *fmt, ...) noexcept
{
	PlatformPathBuf<PATH_MAX> path;
	va_list ap;
	va_start(ap, fmt);
	int len = vsnprintf(path.str, path.limit(), fmt, ap);
	va_end(ap);
	// A path that platform_path_fits rejects is never read, so the field keeps its earlier value.
	if (!platform_path_fits(len, path.limit()))
		return;
	if (const char *text = sysfs_read_line(path.str))
		copy_text(field, size, text);
}

char *trim_text(char *text) noexcept
{
	// The cast keeps bytes above 0x7f from reaching isspace as negative values.
	while (isspace(static_cast<unsigned char>(*text)))
		text++;
	size_t len = strlen(text);
	// Trailing whitespace is cut by writing terminators in place; an all-space text ends up empty.
	while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
		text[--len] = '\0';
	return text;
}

void copy_text(char *dst, size_t size, const char *src) noexcept
{
	size_t len = strnlen(src, size - 1);
	// A text cut short ends before the character the cut would split, so
	// that what is kept stays valid UTF-8.
	if (src[len] != '\0')
	{
		// Example: a text ending in the two bytes 0xc3 0xa9, cut so that src[len] is 0xa9. Since
		// 0xa9 & 0xc0 is 0x80, len steps back onto 0xc3, and neither byte is copied.
		while (len > 0 && (static_cast<unsigned char>(src[len]) & 0xc0) == 0x80)
			len--;
	}
	memcpy(dst, src, len);
	dst[len] = '\0';
}

bool is_decimal_text(const char *text) noexcept
{
	// An empty text is not a number; a sign or any other non-digit also fails.
	if (*text == '\0')
		return false;
	for (; *text; text++)
	{
		if (!isdigit(static_cast<unsigned char>(*text)))
			return false;
	}
	return true;
}

} // namespace orvex

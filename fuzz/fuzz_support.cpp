// Sample-machine roots, input files and quiet reports for the fuzz targets.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvex_extra.h"

namespace orvex_fuzz {

const char *machine_root(const char *machine)
{
	// Cached for the process, so every later call returns the first copy and ignores its machine
	// argument.
	static std::string root;
	if (!root.empty())
		return root.c_str();
	// Memory-backed when possible: every input rewrites a file of the copy.
	char tmpl[] = "/dev/shm/orvex-fuzz-XXXXXX";
	// A failed mkdtemp may leave the template altered, so the fallback copies a fresh one in.
	if (!mkdtemp(tmpl) && !mkdtemp(strcpy(tmpl, "/tmp/orvex-fuzz-XXXXXX")))
		abort();
	// The trailing "/." makes cp copy the machine's contents, dot files included, into the
	// directory just made.
	std::string cmd = std::string("cp -a '") + ORVEX_MACHINES_DIR + "/" + machine + "/.' '" + tmpl + "'";
	if (system(cmd.c_str()) != 0)
		abort();
	root = tmpl;
	setenv("ORVEX_EXTRA_FSROOT", root.c_str(), 1);
	// The copy goes when the run ends, whatever the outcome.
	static struct Remover
	{
		// Constructed after root, so it is destroyed before root and can still read the path.
		~Remover() { system(("rm -rf '" + root + "'").c_str()); }
	} remover;
	return root.c_str();
}

void write_file(const char *root, const char *relative, const uint8_t *data, size_t size)
{
	std::string path = std::string(root) + "/" + relative;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		abort();
	// Empty input skips the write, leaving the file truncated to nothing.
	if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
		abort();
	close(fd);
}

namespace {
void drop_report(int, const char *, unsigned int, const char *, const char *) {}
} // namespace

void silence_reports()
{
	orvex_extra_register_ereport_callback(drop_report);
}

// Stops at n pieces, so later bytes are dropped: "a\0b\0c" with n 2 gives "a" and "b", count 2.
size_t split_input(const uint8_t *data, size_t size, Piece *pieces, size_t n)
{
	size_t count = 0;
	const uint8_t *end = data + size;
	while (count < n)
	{
		// With data at end, memchr scans zero bytes and finds nothing, so a trailing NUL yields
		// one last empty piece.
		const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, '\0', end - data));
		const uint8_t *stop = nul ? nul : end;
		pieces[count++] = {data, static_cast<size_t>(stop - data)};
		if (!nul)
			break;
		data = nul + 1;
	}
	for (size_t i = count; i < n; i++)
		pieces[i] = {end, 0};
	return count;
}

} // namespace orvex_fuzz

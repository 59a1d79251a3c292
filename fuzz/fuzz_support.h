// Shared pieces of the fuzz targets: a private copy of a sample machine as
// the platform root, writing one input into one of its files, and silence
// for the library's reports (a fuzz run makes millions of them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex_fuzz {

// Copies the named sample machine into a fresh temporary directory once,
// points ORVEX_EXTRA_FSROOT at it and returns its path.
const char *machine_root(const char *machine);
// Replaces the file root/relative with exactly these bytes.
void write_file(const char *root, const char *relative, const uint8_t *data, size_t size);
// Drops every report; called once from LLVMFuzzerInitialize.
void silence_reports();
// The input split at '\0' bytes: piece i of at most n, empty when absent.
struct Piece
{
	const uint8_t *data;
	size_t size;
};
size_t split_input(const uint8_t *data, size_t size, Piece *pieces, size_t n);

} // namespace orvex_fuzz

// The table of read requests every transport must serve byte for byte, on
// the stand-in cuFile and on NVIDIA's.
#pragma once

#include <cstdint>
#include <vector>

namespace transport_test {

// Positions in pages, so the cases hold for any page size.
struct PageChunk
{
	uint64_t dest_page;
	uint32_t first_page;
	uint32_t num_pages;
};

struct ReadCase
{
	const char *name;
	uint64_t file_pages;
	uint64_t file_tail; // bytes after the last whole page
	std::vector<PageChunk> chunks;
	uint64_t request_offset_pages;
};

inline const std::vector<ReadCase> kCases = {
	{"unsorted, non-adjacent", 37, 123, {{20, 5, 3}, {0, 1, 2}, {8, 30, 4}}, 0},
	{"past the end of the file", 37, 123, {{0, 35, 4}, {6, 40, 2}, {10, 38, 1}}, 0},
	{"starting exactly at the end", 16, 0, {{0, 16, 2}, {4, 14, 2}}, 0},
	{"zero-page chunks", 10, 1, {{0, 2, 0}, {1, 3, 1}, {3, 10, 1}}, 0},
	{"request offset", 20, 500, {{0, 0, 2}, {3, 19, 2}}, 5},
	{"whole file in one chunk", 40, 0, {{0, 0, 40}}, 0},
};

} // namespace transport_test

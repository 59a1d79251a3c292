// Page ranges as users write them: "N", "FIRST-LAST" (inclusive) or
// "FIRST+COUNT", separated by commas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct PageRange
{
	uint32_t first, count;
};

// Fails with a usage error naming the bad piece.
std::vector<PageRange> parse_page_ranges(const std::string &text);

} // namespace cli

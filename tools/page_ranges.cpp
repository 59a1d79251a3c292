// Parsing of page range lists.
#include "page_ranges.h"

#include <cerrno>
#include <cstdlib>

#include "cli.h"

namespace cli {

static bool number(const std::string &s, uint64_t &out)
{
	// Digits only, so signs and spaces are refused; values above UINT32_MAX are refused as well.
	if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
		return false;
	errno = 0;
	out = strtoull(s.c_str(), nullptr, 10);
	return errno == 0 && out <= UINT32_MAX;
}

std::vector<PageRange> parse_page_ranges(const std::string &text)
{
	std::vector<PageRange> ranges;
	size_t pos = 0;
	do
	{
		size_t comma = text.find(',', pos);
		std::string piece =
		    text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
		// After the last piece pos moves past the end and the loop stops; a trailing comma or
		// empty text yields an empty piece, which is refused.
		pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
		size_t sep = piece.find_first_of("-+");
		uint64_t first, second = 1;
		bool ok = number(piece.substr(0, sep), first);
		if (ok && sep != std::string::npos)
		{
			ok = number(piece.substr(sep + 1), second);
			if (ok && piece[sep] == '-')
				ok = second >= first, second = second - first + 1;
		}
		// Refuses a zero count and a range whose last page would exceed UINT32_MAX.
		if (!ok || second == 0 || first + second - 1 > UINT32_MAX)
			usage_error("bad page range '" + piece + "'");
		ranges.push_back({uint32_t(first), uint32_t(second)});
	} while (pos <= text.size());
	return ranges;
}

} // namespace cli

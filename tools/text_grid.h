// Rows of cells printed in columns as wide as their widest cell.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace cli {

class TextGrid
{
public:
	void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
	std::string str() const
	{
		std::vector<size_t> width;
		for (const auto &r : rows_)
		{
			// The width list grows to the longest row, so short rows are fine. Each column ends up
			// as wide as its widest cell.
			width.resize(std::max(width.size(), r.size()));
			for (size_t i = 0; i < r.size(); i++)
				width[i] = std::max(width[i], r[i].size());
		}
		std::string out;
		for (const auto &r : rows_)
		{
			std::string line;
			for (size_t i = 0; i < r.size(); i++)
			{
				line += r[i];
				// Every cell but the last is padded to its column width plus two spaces. For
				// example, with width 3, the cell "ab" gets 3 spaces.
				if (i + 1 < r.size())
					line += std::string(width[i] - r[i].size() + 2, ' ');
			}
			// This trims the padding left behind when a row's final cell is empty.
			while (!line.empty() && line.back() == ' ')
				line.pop_back();
			out += line + '\n';
		}
		return out;
	}

private:
	std::vector<std::vector<std::string>> rows_;
};

} // namespace cli

// A small JSON reader for the library's reports (topology, cuFile
// properties), and a pretty-printer for a terminal.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cli {

struct JsonMember;

struct Json
{
	enum Kind
	{
		Null,
		Bool,
		Number,
		String,
		Array,
		Object
	} kind = Null;
	std::string text;                // String, Number (as written), Bool
	std::vector<Json> items;         // Array
	std::vector<JsonMember> members; // Object, in order

	// Member by key, or a Null value when absent or not an object.
	const Json &operator[](const std::string &key) const;
	// The text of a string or number member, or fallback.
	std::string str(const std::string &key, const std::string &fallback = "") const;
	long long integer(const std::string &key, long long fallback = 0) const;
};

// A key and its value (a struct, not a pair of an incomplete type, which
// some standard libraries refuse).
struct JsonMember
{
	std::string first;
	Json second;
};

// Parses the whole text; throws std::runtime_error naming the position.
Json parse_json(const std::string &text);
// Indented, two spaces per level.
std::string pretty_json(const Json &value);

} // namespace cli

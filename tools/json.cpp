// A recursive-descent JSON reader and an indenting writer.
#include "json.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace cli {

namespace {

// Reads one JSON document from a string it refers to rather than copies, so the text must outlive
// the parser; parse_json uses it within a single expression.
class Parser
{
public:
	explicit Parser(const std::string &text) : s_(text) {}

	Json document()
	{
		// The whole text must be one value; anything other than whitespace after it is an error.
		Json v = value();
		skip_space();
		if (pos_ != s_.size())
			error("trailing text");
		return v;
	}

private:
	const std::string &s_;
	size_t pos_ = 0;

	// Every syntax error throws std::runtime_error naming the offset reached, for example
	// "malformed JSON (expected ':' at offset 12)".
	[[noreturn]] void error(const char *what) const
	{
		throw std::runtime_error(std::string("malformed JSON (") + what + " at offset " +
		                         std::to_string(pos_) + ")");
	}
	void skip_space()
	{
		while (pos_ < s_.size() &&
		       (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
			pos_++;
	}
	// Skips whitespace first, so punctuation matches across spacing; the character is consumed
	// only on a match.
	bool take(char c)
	{
		skip_space();
		if (pos_ < s_.size() && s_[pos_] == c)
		{
			pos_++;
			return true;
		}
		return false;
	}
	void expect(char c)
	{
		if (!take(c))
			error((std::string("expected '") + c + "'").c_str());
	}
	// No whitespace is skipped here; value() has already skipped it before calling.
	bool word(const char *w)
	{
		size_t n = std::char_traits<char>::length(w);
		if (s_.compare(pos_, n, w) != 0)
			return false;
		pos_ += n;
		return true;
	}

	std::string string_body()
	{
		expect('"');
		std::string out;
		while (pos_ < s_.size() && s_[pos_] != '"')
		{
			char c = s_[pos_++];
			if (c != '\\')
			{
				out += c;
				continue;
			}
			// A backslash as the last character leaves the loop and is then reported as an
			// unterminated string.
			if (pos_ >= s_.size())
				break;
			char e = s_[pos_++];
			switch (e)
			{
				case 'n': out += '\n'; break;
				case 't': out += '\t'; break;
				case 'r': out += '\r'; break;
				case 'b': out += '\b'; break;
				case 'f': out += '\f'; break;
				case 'u':
				{
					if (pos_ + 4 > s_.size())
						error("short \\u escape");
					unsigned cp = std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16);
					pos_ += 4;
					if (cp < 0x80)
					{
						out += char(cp);
					}
					else if (cp < 0x800)
					{
						out += char(0xc0 | (cp >> 6));
						out += char(0x80 | (cp & 0x3f));
					}
					else
					{
						out += char(0xe0 | (cp >> 12));
						out += char(0x80 | ((cp >> 6) & 0x3f));
						out += char(0x80 | (cp & 0x3f));
					}
					break;
				}
				default: out += e; break;
			}
		}
		if (pos_ >= s_.size())
			error("unterminated string");
		pos_++;
		return out;
	}

	Json value()
	{
		skip_space();
		if (pos_ >= s_.size())
			error("unexpected end");
		Json v;
		char c = s_[pos_];
		if (c == '{')
		{
			pos_++;
			v.kind = Json::Object;
			if (take('}'))
				return v;
			do
			{
				skip_space();
				std::string key = string_body();
				expect(':');
				// Members keep document order and duplicate keys are kept; lookup by key returns
				// the first.
				v.members.push_back({std::move(key), value()});
			} while (take(','));
			expect('}');
		}
		else if (c == '[')
		{
			pos_++;
			v.kind = Json::Array;
			if (take(']'))
				return v;
			do
				v.items.push_back(value());
			while (take(','));
			expect(']');
		}
		else if (c == '"')
		{
			v.kind = Json::String;
			v.text = string_body();
		}
		else if (word("true") || word("false"))
		{
			v.kind = Json::Bool;
			// word() has already moved past the literal, but c still holds its first character,
			// which tells true from false.
			v.text = c == 't' ? "true" : "false";
		}
		else if (word("null"))
		{
			v.kind = Json::Null;
		}
		else
		{
			// A number is taken as the run of digits, signs, dots and exponent letters and kept as
			// text, so it is written back unchanged and converted only on request.
			size_t start = pos_;
			while (pos_ < s_.size() && (std::isdigit((unsigned char)s_[pos_]) ||
			                            std::string("+-.eE").find(s_[pos_]) != std::string::npos))
				pos_++;
			if (start == pos_)
				error("unexpected character");
			v.kind = Json::Number;
			v.text = s_.substr(start, pos_ - start);
		}
		return v;
	}
};

void write(std::string &out, const Json &v, int depth)
{
	// Children sit two spaces deeper than their closing bracket; at depth 0 members start at two
	// spaces and the bracket at none.
	std::string pad(2 * (depth + 1), ' '), end_pad(2 * depth, ' ');
	switch (v.kind)
	{
		case Json::Null: out += "null"; break;
		case Json::Bool:
		case Json::Number: out += v.text; break;
		case Json::String: out += '"' + v.text + '"'; break;
		case Json::Array:
			// Empty arrays and objects are written on one line as [] and {}.
			if (v.items.empty())
			{
				out += "[]";
				break;
			}
			out += "[\n";
			for (size_t i = 0; i < v.items.size(); i++)
			{
				out += pad;
				write(out, v.items[i], depth + 1);
				out += i + 1 < v.items.size() ? ",\n" : "\n";
			}
			out += end_pad + "]";
			break;
		case Json::Object:
			if (v.members.empty())
			{
				out += "{}";
				break;
			}
			out += "{\n";
			for (size_t i = 0; i < v.members.size(); i++)
			{
				out += pad + '"' + v.members[i].first + "\": ";
				write(out, v.members[i].second, depth + 1);
				out += i + 1 < v.members.size() ? ",\n" : "\n";
			}
			out += end_pad + "}";
			break;
	}
}

} // namespace

const Json &Json::operator[](const std::string &key) const
{
	// A missing key, or a lookup on a value that is not an object, yields this shared null.
	static const Json null_value;
	for (const auto &m : members)
		if (m.first == key)
			return m.second;
	return null_value;
}

std::string Json::str(const std::string &key, const std::string &fallback) const
{
	const Json &v = (*this)[key];
	// Numbers come back as their original text; every other kind gives the fallback.
	return v.kind == String || v.kind == Number ? v.text : fallback;
}

long long Json::integer(const std::string &key, long long fallback) const
{
	std::string t = str(key);
	if (t.empty())
		return fallback;
	char *end = nullptr;
	// Only a whole base-10 integer is accepted: "42" gives 42, while "4.2" stops at the dot and
	// gives the fallback, as does a missing key.
	long long n = std::strtoll(t.c_str(), &end, 10);
	return *end ? fallback : n;
}

Json parse_json(const std::string &text)
{
	return Parser(text).document();
}

std::string pretty_json(const Json &value)
{
	std::string out;
	write(out, value, 0);
	// The output ends with one newline after the closing bracket or value.
	return out + "\n";
}

} // namespace cli

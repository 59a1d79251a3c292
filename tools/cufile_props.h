// The cuFile driver kept open for a scope, and its properties line.
#pragma once

#include <string>

namespace cli {

struct Library;

class CufileSession
{
public:
	explicit CufileSession(const Library &lib);
	~CufileSession();
	CufileSession(const CufileSession &) = delete;
	CufileSession &operator=(const CufileSession &) = delete;

private:
	const Library &lib_;
};

// The JSON line of cufile__get_property_v2, however long.
std::string cufile_properties(const Library &lib);

} // namespace cli

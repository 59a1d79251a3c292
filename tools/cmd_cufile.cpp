// orvex-extra cufile props | set NAME=VALUE: the cuFile driver's properties
// as the library writes them, and one setting.
#include <cstdio>

#include "cufile_props.h"
#include "json.h"
#include "loader.h"
#include "reports.h"

namespace cli {

std::string cufile_properties(const Library &lib)
{
	auto get = LIB_CALL(lib, cufile__get_property_v2);
	std::string buf(1024, '\0');
	for (;;)
	{
		int n = get(buf.data(), buf.size());
		if (n < 0)
			lib.failed("cufile__get_property_v2");
		if (size_t(n) < buf.size())
		{
			buf.resize(size_t(n));
			return buf;
		}
		buf.assign(size_t(n) + 1, '\0');
	}
}

// cuFile serves its properties while the driver is open, as in a host.
CufileSession::CufileSession(const Library &lib) : lib_(lib)
{
	ErrorContext context(
	    "cufile__driver_open_v2",
	    "the cuFile driver must be open before its properties are read or set, and it does not open");
	if (LIB_CALL(lib, cufile__driver_open_v2)() != 0)
		lib.failed("cufile__driver_open_v2");
}

CufileSession::~CufileSession()
{
	lib_.cufile__driver_close_v2();
}

static void print_properties(const std::string &line, bool raw)
{
	if (raw || !stdout_is_terminal())
	{
		printf("%s\n", line.c_str());
		return;
	}
	fputs(pretty_json(parse_json(line)).c_str(), stdout);
}

int run_cufile(const Args &args)
{
	const auto &pos = args.positional;
	if (pos.empty())
		usage_error("expected 'props' or 'set NAME=VALUE'");
	std::string name, value;
	if (pos[0] == "props")
	{
		if (pos.size() != 1)
			usage_error("'props' takes no argument");
	}
	else if (pos[0] == "set")
	{
		if (pos.size() != 2)
			usage_error("expected 'set NAME=VALUE'");
		auto eq = pos[1].find('=');
		if (eq == std::string::npos || eq == 0)
			usage_error("expected NAME=VALUE, got '" + pos[1] + "'");
		name = pos[1].substr(0, eq);
		value = pos[1].substr(eq + 1);
	}
	else
	{
		usage_error("unknown cufile action '" + pos[0] + "' (props or set)");
	}
	const Library &lib = load_library(args);
	CufileSession session(lib);
	if (!name.empty())
	{
		// A name or value the library does not take is bad input.
		InputCheck check("cufile__set_property_v2", "",
		                 {"unknown property name", "invalid argument"});
		if (LIB_CALL(lib, cufile__set_property_v2)(name.c_str(), value.c_str()) != 0)
			lib.failed("cufile__set_property_v2");
	}
	print_properties(cufile_properties(lib), args.has("json"));
	// Standard output stays the library's JSON line.
	if (lib.simulated())
		fprintf(stderr, "%s: %s: these are the stand-in cuFile's properties\n",
		        message_prefix().c_str(), SIMULATED_NOTE);
	return 0;
}

} // namespace cli

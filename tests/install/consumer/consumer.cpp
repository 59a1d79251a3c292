// A C++ host of liborvex_extra: the header compiles as C++ and the calls
// link with C names.
#include <orvex_extra.h>

#include <cstdio>
#include <string>

int main()
{
	static std::string last;
	orvex_extra_register_ereport_callback(
	    [](int, const char *, unsigned int, const char *, const char *message) { last = message; });
	orvex_extra_ereport(ORVEX_ELEVEL_ERROR, "consumer", 1, "main", "consumer %s", "c++");
	char message[64];
	if (last != "consumer c++" || orvex_extra_get_error(nullptr, nullptr, nullptr, message, sizeof(message)) == 0) {
		std::fprintf(stderr, "C++ consumer: the library did not report as expected\n");
		return 1;
	}
	std::printf("C++ consumer: ok (interface %d)\n", ORVEX_EXTRA_API_VERSION);
	return 0;
}

/* A C host of liborvex_extra: an error report reaches its callback and its
 * error record, as the header promises. */
#include <orvex_extra.h>
#include <stdio.h>
#include <string.h>

static int seen;

static void callback(int elevel, const char *filename, unsigned int lineno,
                     const char *funcname, const char *message)
{
	(void) filename;
	(void) lineno;
	(void) funcname;
	seen = elevel == ORVEX_ELEVEL_ERROR && strcmp(message, "consumer 42") == 0;
}

int main(void)
{
	char message[64];
	const char *funcname = NULL;
	IoVector empty = {0, 0};

	orvex_extra_register_ereport_callback(callback);
	orvex_extra_ereport(ORVEX_ELEVEL_ERROR, "consumer", 1, "main", "consumer %d", 42);
	if (!seen || orvex_extra_get_error(NULL, NULL, &funcname, message, sizeof(message)) == 0 ||
	    strcmp(message, "consumer 42") != 0 || strcmp(funcname, "main") != 0 || empty.chunk_count != 0) {
		fprintf(stderr, "C consumer: the library did not report as expected\n");
		return 1;
	}
	printf("C consumer: ok (interface %d)\n", ORVEX_EXTRA_API_VERSION);
	return 0;
}

// The same host compiled as C++.
#include "header_host.c"

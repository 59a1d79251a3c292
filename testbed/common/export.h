// Entry points of a stand-in keep their standard C names and default
// visibility; everything else in the stand-in libraries stays hidden.
#pragma once

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

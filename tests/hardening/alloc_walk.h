// Walks an operation over every allocation it makes: for n = 1, 2, ... a
// forked child runs the operation with its n-th allocation failing, until a
// run in which no allocation failed.  Each child must end with the
// operation's failure value and a report (or a success that tolerated the
// failure), never a crash; run under valgrind, a child that leaks fails too.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvex_test {

enum class AllocOutcome
{
	Succeeded,          // the operation succeeded (and released what it gave)
	FailedAndReported,  // the failure value, with an 'E' report
	Misbehaved,         // anything else: a wrong result, no report, ...
};

struct AllocWalk
{
	long sites = 0;                    // allocations the operation makes
	std::vector<std::string> failures; // one line per bad n
};

// `prepare` runs in the child before arming (warm-up that is not walked);
// `op` runs armed.  The walk stops at max_sites.
AllocWalk walk_allocation_failures(const std::function<void()> &prepare,
                                   const std::function<AllocOutcome()> &op,
                                   long max_sites = 20000);

} // namespace orvex_test

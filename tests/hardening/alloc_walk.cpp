// Fork-per-site allocation-failure walker.
#include "alloc_walk.h"

#include <sys/wait.h>
#include <unistd.h>

#include <execinfo.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "allocfail.h"

namespace orvex_test {

namespace {

// Child exit codes.
constexpr int kFailedCleanly = 0;
constexpr int kNothingFailed = 10;
constexpr int kMisbehaved = 11;
// valgrind's --error-exitcode in the test's ctest entry
constexpr int kValgrindErrors = 99;

} // namespace

AllocWalk walk_allocation_failures(const std::function<void()> &prepare,
                                   const std::function<AllocOutcome()> &op,
                                   long max_sites)
{
	AllocWalk walk;
	for (long n = 1; n <= max_sites; n++)
	{
		// Flushing before the fork keeps buffered output from being written twice, once by each
		// process.
		fflush(nullptr);
		pid_t pid = fork();
		if (pid < 0)
		{
			walk.failures.push_back("fork failed");
			return walk;
		}
		if (pid == 0)
		{
			// An exception that escapes shows where it was thrown from.
			std::set_terminate([] {
				void *frames[32];
				backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
				abort();
			});
			prepare();
			// The child arms only after prepare, so its warm-up allocations are never counted or
			// failed.
			allocfail_arm(n);
			AllocOutcome outcome = op();
			bool fired = allocfail_fired();
			allocfail_disarm();
			// With nothing fired, the operation ran past its last allocation: success there ends
			// the walk, and anything else is a misbehaviour; once fired, success and a reported
			// failure both count as clean.
			if (!fired)
				_exit(outcome == AllocOutcome::Succeeded ? kNothingFailed : kMisbehaved);
			_exit(outcome == AllocOutcome::Misbehaved ? kMisbehaved : kFailedCleanly);
		}
		int status = 0;
		while (waitpid(pid, &status, 0) < 0)
			;
		if (WIFSIGNALED(status))
		{
			walk.failures.push_back("allocation " + std::to_string(n) + ": killed by signal " +
			                        strsignal(WTERMSIG(status)));
			// A child killed by a signal is recorded, and the walk goes on to the next allocation.
			continue;
		}
		int code = WEXITSTATUS(status);
		if (code == kNothingFailed)
		{
			// The first run where nothing fired is one past the last site: an operation making
			// three allocations ends here at n = 4, giving 3 sites.
			walk.sites = n - 1;
			return walk;
		}
		if (code == kMisbehaved)
			walk.failures.push_back("allocation " + std::to_string(n) + ": wrong result or no report");
		else if (code == kValgrindErrors)
			walk.failures.push_back("allocation " + std::to_string(n) + ": memory errors or leaks (see valgrind output)");
		else if (code != kFailedCleanly)
			walk.failures.push_back("allocation " + std::to_string(n) + ": exit code " + std::to_string(code));
	}
	walk.failures.push_back("more than " + std::to_string(max_sites) + " allocations");
	return walk;
}

} // namespace orvex_test

// The allocation-failure interposer fails exactly the armed allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc_walk.h"
#include "allocfail.h"

using namespace orvex_test;

namespace {
// Keeps the compiler from pairing away a malloc with its free.
void *keep(void *p)
{
	// The empty assembly takes the pointer as an input and clobbers memory, so the pointer counts
	// as used.
	asm volatile("" : : "r"(p) : "memory");
	return p;
}
} // namespace

TEST(AllocFail, FailsTheNthAllocationOfThisThreadOnly)
{
	// Arming at 3 fails the third allocation: malloc, then strdup, then calloc, which returns
	// null; the fourth succeeds and the count reads 4.
	allocfail_arm(3);
	void *a = malloc(10);
	char *b = strdup("x");
	void *c = calloc(1, 10);
	void *d = malloc(10);
	int fired = allocfail_fired();
	long seen = allocfail_disarm();
	EXPECT_NE(a, nullptr);
	EXPECT_NE(b, nullptr);
	EXPECT_EQ(c, nullptr);
	EXPECT_NE(d, nullptr);
	EXPECT_EQ(fired, 1);
	EXPECT_EQ(seen, 4);
	free(a);
	free(b);
	free(d);
	// After disarming, operator new allocates normally again.
	int *p = new (std::nothrow) int(1);
	EXPECT_NE(p, nullptr);
	delete p;
}

TEST(AllocFail, WalkVisitsEverySite)
{
	// Three allocations, each failure handled: three sites, no failures.
	AllocWalk walk = walk_allocation_failures([] {}, [] {
		void *p[3] = {};
		for (auto &q : p)
			q = keep(malloc(16));
		bool ok = p[0] && p[1] && p[2];
		for (auto &q : p)
			free(q);
		return ok ? AllocOutcome::Succeeded : AllocOutcome::FailedAndReported;
	});
	// Runs 1 to 3 each fail one malloc and report it; run 4 fails nothing, so the walk ends with
	// three sites.
	EXPECT_EQ(walk.sites, 3);
	EXPECT_TRUE(walk.failures.empty());
}

TEST(AllocFail, WalkCatchesCrashesAndWrongResults)
{
	AllocWalk walk = walk_allocation_failures([] {}, [] {
		char *p = static_cast<char *>(keep(malloc(16)));
		char *q = static_cast<char *>(keep(malloc(16)));
		if (!q)
			return AllocOutcome::Misbehaved;
		if (p)
			p[0] = 1;
		free(p);
		free(q);
		return AllocOutcome::Succeeded;
	});
	// Failing the first malloc is tolerated, failing the second returns Misbehaved, and the third
	// run fails nothing, so only allocation 2 is listed.
	EXPECT_EQ(walk.sites, 2);
	ASSERT_EQ(walk.failures.size(), 1u);
	EXPECT_NE(walk.failures[0].find("allocation 2"), std::string::npos);
}

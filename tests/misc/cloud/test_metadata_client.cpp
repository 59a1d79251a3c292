// The metadata client's callbacks and the signature call's handling of the
// thread's current_elevel (internal pieces, tested on the static archive).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metadata_fixture.h"
#include "misc/ereport.h"
#include "misc/metadata_client.h"

using namespace orvex::cloud;
using orvex_test::ReportCapture;

namespace {

// Hands the piece to the write callback as piece.size() blocks of size 1, the way libcurl calls
// it, and returns the byte count accepted.
size_t feed(ResponseSlot &slot, const std::string &piece)
{
	return __curl_recv_data_callback(const_cast<char *>(piece.data()), 1, piece.size(), &slot);
}

TEST(MetadataCallbacks, PiecesAreJoinedInOrderAndEmptyPiecesChangeNothing)
{
	ResponseSlot slot;
	// An empty piece returns 0, which equals its size, and allocates nothing: text stays null.
	EXPECT_EQ(feed(slot, ""), 0u);
	EXPECT_EQ(slot.text, nullptr);
	EXPECT_EQ(feed(slot, "ami-01"), 6u);
	EXPECT_EQ(feed(slot, ""), 0u);
	EXPECT_EQ(feed(slot, "23\n"), 3u);
	ASSERT_NE(slot.text, nullptr);
	EXPECT_STREQ(slot.text, "ami-0123\n");
	EXPECT_EQ(slot.length, 9u);
}

TEST(MetadataCallbacks, ABodyPastTheCapStopsTheTransferAndKeepsWhatCameBefore)
{
	ResponseSlot slot;
	// Fills to one byte below kMaxResponseBody, so the next byte lands exactly on the cap.
	std::string block(kMaxResponseBody - 1, 'x');
	EXPECT_EQ(feed(slot, block), block.size());
	EXPECT_EQ(feed(slot, "y"), 1u); // exactly at the cap
	EXPECT_FALSE(slot.too_large);
	// One byte past the cap returns 0 and sets too_large; length stays at the cap and the bytes
	// before are kept.
	EXPECT_EQ(feed(slot, "z"), 0u) << "any return but the size aborts the transfer";
	EXPECT_TRUE(slot.too_large);
	EXPECT_EQ(slot.length, kMaxResponseBody);
}

TEST(MetadataCallbacks, EmptyUploadAndTimeToLiveOne)
{
	char buf[16];
	// Returning 0 from the read callback gives an empty upload body.
	EXPECT_EQ(__curl_send_empty_callback(buf, 1, sizeof(buf), nullptr), 0u);

	int fd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	// The socket callback sets the IP time-to-live to 1, so requests cannot travel past the first
	// hop.
	EXPECT_EQ(__curl_set_sockopt_callback(nullptr, fd, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_OK);
	int ttl = 0;
	socklen_t len = sizeof(ttl);
	ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &len), 0);
	EXPECT_EQ(ttl, 1);
	close(fd);
}

TEST(MetadataCallbacks, FailedSetsockoptIsAnErrorWhateverTheCurrentLevel)
{
	ReportCapture capture(0);
	// Even with the thread's level lowered to 'I', a setsockopt failure is reported at 'E' and
	// sets the error record to EBADF.
	orvex::current_elevel() = 'I';
	EXPECT_EQ(__curl_set_sockopt_callback(nullptr, -1, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_ERROR);
	// Restored before the ASSERT below, which would otherwise return early and leave 'I' for later
	// tests.
	orvex::current_elevel() = 'E';
	ASSERT_EQ(capture.reports().size(), 1u);
	EXPECT_EQ(capture.reports()[0].level, 'E');
	EXPECT_EQ(capture.reports()[0].funcname, "__curl_set_sockopt_callback");
	EXPECT_EQ(capture.reports()[0].message, "failed on setsockopt(IPPROTO_IP, IP_TTL, 1): Bad file descriptor");
	EXPECT_EQ(orvex_test::take_error().errcode, EBADF);
}

using CurrentElevel = cloud_test::ProbeTest;

TEST_F(CurrentElevel, SignatureRestoresThePreviousLevelOnBothWaysOut)
{
	// Covers both ways out, no vendor found and a vendor found, each starting from both levels.
	for (bool answered : {false, true})
	{
		for (int before : {'E', 'I'})
		{
			std::unique_ptr<cloud_test::MetadataServer> server;
			if (answered)
				server = std::make_unique<cloud_test::MetadataServer>("gcp");
			orvex::current_elevel() = before;
			char *s = orvex_extra_get_cloud_vm_signature();
			// A null result means no vendor answered.
			EXPECT_EQ(s != nullptr, answered);
			free(s);
			EXPECT_EQ(orvex::current_elevel(), before) << "answered=" << answered;
		}
	}
	// Resets the thread's level to 'E' for the tests after this one.
	orvex::current_elevel() = 'E';
}

TEST_F(CurrentElevel, InfoLevelMakesQueryFailuresQuietAtVerbosityZero)
{
	ReportCapture capture(0);
	// At 'I' a failed query reports at info level, which verbosity 0 hides, and it leaves the
	// error record at 0.
	orvex::current_elevel() = 'I';
	char *t, *i, *n;
	EXPECT_EQ(orvex_extra_get_cloud_vm_info("aws", &t, &i, &n), -1);
	orvex::current_elevel() = 'E';
	EXPECT_TRUE(capture.reports().empty()) << capture.dump();
	EXPECT_EQ(orvex_test::take_error().errcode, 0);
}

TEST_F(CurrentElevel, QueriesOnSeveralThreadsKeepTheirOwnLevel)
{
	cloud_test::MetadataServer server("gcp");
	// Each thread sets its own level, queries gcp and reads the level back; threads alternate 'E'
	// and 'I'.
	auto probe = [](int level, int *rc, int *after) {
		orvex::current_elevel() = level;
		char *t, *i, *n;
		*rc = orvex_extra_get_cloud_vm_info("gcp", &t, &i, &n);
		if (*rc == 0)
		{
			free(t);
			free(i);
			free(n);
		}
		*after = orvex::current_elevel();
	};
	int rc[4], after[4];
	std::vector<std::thread> threads;
	for (int k = 0; k < 4; k++)
		threads.emplace_back(probe, k % 2 ? 'I' : 'E', &rc[k], &after[k]);
	for (std::thread &t : threads)
		t.join();
	for (int k = 0; k < 4; k++)
	{
		EXPECT_EQ(rc[k], 0);
		EXPECT_EQ(after[k], k % 2 ? 'I' : 'E');
	}
	EXPECT_EQ(orvex::current_elevel(), 'E') << "other threads' levels are their own";
	// Four queries of three gcp items each give 12 requests.
	EXPECT_EQ(server.requests().size(), 12u);
}

} // namespace

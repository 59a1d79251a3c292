// The network set-up of the cloud tests: a namespace of the test's own with
// the metadata address on its loopback, and the stand-in metadata server
// started there with a vendor persona and its request log.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace cloud_test {

// Moves the calling test into a fresh network namespace of its own (nested
// in the private one the suite runs in, so that parallel tests never see
// each other's servers), brings its loopback up and, when asked, puts
// 169.254.169.254/32 on it.  Refuses outside a private namespace.  Returns
// "" on success, otherwise why the test cannot run.
std::string enter_probe_netns(bool with_metadata_address);

struct LoggedRequest
{
	std::string method;
	std::string target;
	std::vector<std::string> headers; // "Name: value", as received

	bool has_header(const std::string &line) const;
	bool has_header_named(const std::string &name) const;
	std::string line() const { return method + " " + target; }
};

// The stand-in server (testbed/metadata/metadata_server.py) on
// 169.254.169.254:80, stopped by the destructor.
class MetadataServer
{
public:
	explicit MetadataServer(const std::string &persona,
	                        const std::vector<std::string> &extra_args = {});
	~MetadataServer();
	MetadataServer(const MetadataServer &) = delete;
	MetadataServer &operator=(const MetadataServer &) = delete;

	bool running() const { return pid_ > 0; }
	std::vector<LoggedRequest> requests() const;
	// "METHOD target" of every request, in order.
	std::vector<std::string> request_lines() const;

private:
	orvex_test::TempDir dir_;
	std::string log_;
	pid_t pid_ = -1;
};

// Tests that reach the probe: in their own namespace with the address up,
// on a platform root without DMI data, so that the signature call asks the
// four vendors in the fixed order whatever machine the tests run on.
class ProbeTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string why = enter_probe_netns(with_address());
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	virtual bool with_address() const { return true; }

	orvex_test::TempDir no_dmi_root_;
	orvex_test::ScopedEnv no_dmi_{"ORVEX_EXTRA_FSROOT", no_dmi_root_.path().c_str()};
	orvex_test::ScopedEnv probe_mode_{"ORVEX_EXTRA_CLOUD_PROBE", nullptr};
};

// The calling thread's network namespace's own counters (/proc/net/snmp):
// every TCP connection attempt and every IP packet sent from it, whatever
// code made them and whether or not anything answered.
struct NetCounters
{
	long tcp_active_opens = -1;
	long ip_out_requests = -1;
};
NetCounters net_counters();

using orvex_test::sample_machine;

// The full address of a metadata path, as reports print it.
inline std::string metadata_url(const std::string &path)
{
	return "http://169.254.169.254" + path;
}

} // namespace cloud_test

// orvex_extra_module_init: the build information line, the verbosity from
// ORVEX_EXTRA_EREPORT_LEVEL, the driver presence fields and the signature.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "metadata_fixture.h"

using cloud_test::MetadataServer;
using orvex_test::ScopedEnv;
using orvex_test::TempDir;

namespace {

// Returns the line that orvex_extra_module_init reports for the given version; the version also
// lands in orvex_extra_pg_version_num.
std::string module_init(uint32_t version = 150004)
{
	return orvex_test::take_text(orvex_extra_module_init(version));
}

// The revision the build should carry: git's HEAD of the source tree, or 40
// zeros when the tree is not a git checkout.
std::string expected_revision()
{
	// git prints two lines, the top-level directory and then HEAD, and both reads must succeed.
	std::string cmd = "git -C '" ORVEX_TEST_SOURCE_DIR "' rev-parse --show-toplevel HEAD 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	char top[4096] = "", head[64] = "";
	bool ok = p && fgets(top, sizeof(top), p) && fgets(head, sizeof(head), p);
	if (p)
		pclose(p);
	// The top-level path, minus its newline, must resolve to the same real path as the source
	// directory. A source tree nested inside some other repository therefore gets 40 zeros, not
	// that repository's HEAD.
	char *real_top = ok ? realpath(std::string(top, strcspn(top, "\n")).c_str(), nullptr) : nullptr;
	char *real_src = realpath(ORVEX_TEST_SOURCE_DIR, nullptr);
	bool own_repo = real_top && real_src && strcmp(real_top, real_src) == 0;
	free(real_top);
	free(real_src);
	// Only the first 40 characters of the HEAD line are kept, which is the hex hash without its
	// newline.
	return own_repo ? std::string(head, 40) : std::string(40, '0');
}

class ModuleInit : public cloud_test::ProbeTest
{
protected:
	void SetUp() override
	{
		cloud_test::ProbeTest::SetUp();
		// The base SetUp runs first. verbosity_ then becomes the level cell that module init
		// writes, and TearDown restores the previous cell.
		prev_level_ = orvex_extra_register_ereport_level(&verbosity_);
	}
	void TearDown() override { orvex_extra_register_ereport_level(prev_level_); }

	TempDir root_;
	// An empty temporary root holds no platform files, so both driver fields read off unless a
	// test writes them.
	ScopedEnv fsroot_{"ORVEX_EXTRA_FSROOT", root_.path().c_str()};
	ScopedEnv level_{"ORVEX_EXTRA_EREPORT_LEVEL", nullptr};
	int verbosity_ = 0;
	int *prev_level_ = nullptr;
};

TEST_F(ModuleInit, OffTheCloudTheLineEndsAfterTheRevision)
{
	std::string line = module_init(160002);
	EXPECT_EQ(line, "api_version=20250316,cufile=on,nvme_vorna=off,nvidia-fs=off,githash=" +
	                    expected_revision());
	// 9 is the length of ",githash=".
	std::string revision = line.substr(line.find(",githash=") + 9);
	EXPECT_EQ(revision.size(), 40u);
	EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
	EXPECT_EQ(orvex_extra_pg_version_num, 160002u);
	// Off the cloud the metadata probe fails, yet it leaves no pending error.
	EXPECT_EQ(orvex_test::take_error().errcode, 0) << "a failed probe is no error";
}

TEST_F(ModuleInit, DriverFieldsFollowThePlatformFiles)
{
	struct
	{
		bool vorna, nvidia_fs;
		const char *fields;
	} cases[] = {
		{true, false, "nvme_vorna=on,nvidia-fs=off"},
		{false, true, "nvme_vorna=off,nvidia-fs=on"},
		{true, true, "nvme_vorna=on,nvidia-fs=on"},
	};
	for (const auto &c : cases)
	{
		TempDir root;
		// The nvidia-fs directory exists in every case. Only the version file switches nvidia-fs
		// on, as the first case shows.
		std::filesystem::create_directories(root.path() + "/proc/driver/nvidia-fs");
		if (c.vorna)
			root.write_file("proc/nvme-vorna", "");
		if (c.nvidia_fs)
			root.write_file("proc/driver/nvidia-fs/version", "version: 2.17\n");
		// This overrides the fixture's root for one iteration only.
		ScopedEnv fsroot("ORVEX_EXTRA_FSROOT", root.path().c_str());
		EXPECT_NE(module_init().find(std::string(",cufile=on,") + c.fields + ",githash="), std::string::npos)
			<< c.fields;
	}
}

TEST_F(ModuleInit, ErrorLevelFromTheEnvironmentIsClamped)
{
	struct
	{
		const char *value; // null: unset
		int before, after;
	} cases[] = {
		{"5", 0, 2}, {"-3", 1, 0}, {"", 1, 0}, {"x", 2, 0}, {"1x", 0, 1}, {" 2", 0, 2},
		{"+1", 0, 1}, {"99999999999999999999", 0, 2}, {"-99999999999999999999", 2, 0},
		{nullptr, 1, 1},
	};
	// With the probe off, no case waits on a metadata request.
	ScopedEnv off("ORVEX_EXTRA_CLOUD_PROBE", "off");
	for (const auto &c : cases)
	{
		ScopedEnv level("ORVEX_EXTRA_EREPORT_LEVEL", c.value);
		// Each case seeds the cell and expects a value clamped to 0..2. For example, "5" gives 2,
		// "-3" gives 0, "1x" gives 1 and "x" gives 0, while an unset variable leaves the seeded 1
		// unchanged.
		verbosity_ = c.before;
		module_init();
		EXPECT_EQ(verbosity_, c.after) << (c.value ? c.value : "(unset)");
	}
}

TEST_F(ModuleInit, OnACloudVmTheSignatureFollowsTheRevision)
{
	MetadataServer server("oci");
	EXPECT_EQ(module_init(),
	          "api_version=20250316,cufile=on,nvme_vorna=off,nvidia-fs=off,githash=" + expected_revision() +
	              ",cloud-vendor=oci,vm_type=VM.GPU.A10.1,vm_image=ocid1.image.oc1.iad.aaaaaaaastandin,"
	              "vm_instance=ocid1.instance.oc1.iad.anuwcljtstandin");
}

TEST_F(ModuleInit, ALongSignatureIsKeptWhole)
{
	std::string image(8000, 'i');
	// The fault gives the image field an 8000-byte body, which must appear in the line without
	// truncation.
	MetadataServer server("gcp", {"--fault", "/computeMetadata/v1/instance/image=body:" + image});
	std::string line = module_init();
	EXPECT_TRUE(line.ends_with(",cloud-vendor=gcp,vm_type=a2-highgpu-1g,vm_image=" + image +
	                           ",vm_instance=4520031799277581759"))
		<< line.size();
}

TEST_F(ModuleInit, SwitchedOffProbeMakesNoRequest)
{
	MetadataServer server("aws");
	ScopedEnv off("ORVEX_EXTRA_CLOUD_PROBE", "off");
	EXPECT_EQ(module_init().find("cloud-vendor"), std::string::npos);
	EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModuleInit, ANetworkThatDropsTheProbeDelaysStartUpBoundedly)
{
	// In backlog mode the probe gets no answer. Start-up must still finish within 5 seconds and
	// add no cloud fields.
	MetadataServer server("none", {"--mode", "backlog"});
	auto start = std::chrono::steady_clock::now();
	std::string line = module_init();
	double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_LT(elapsed, 5.0);
	EXPECT_EQ(line.find("cloud-vendor"), std::string::npos);
}

} // namespace

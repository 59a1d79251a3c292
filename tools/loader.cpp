// Chooses the platform (real CUDA driver or the stand-ins of the build
// tree), loads it and liborvex_extra as a host does, and starts the library.
#include "loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "reports.h"

namespace cli {

static char **g_argv;
void remember_argv(char **argv)
{
	g_argv = argv;
}

static bool exists(const std::string &path)
{
	struct stat st;
	return !path.empty() && stat(path.c_str(), &st) == 0;
}

static std::string env(const char *name)
{
	const char *v = getenv(name);
	return v ? v : "";
}

static std::string loaded_path(void *handle, const std::string &fallback)
{
	struct link_map *map = nullptr;
	if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
		return map->l_name;
	return fallback;
}

static std::string executable_dir()
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	buf[n] = '\0';
	std::string path(buf);
	return path.substr(0, path.rfind('/'));
}

std::string apply_root(const Args &args)
{
	if (args.has("root"))
	{
		std::string root = args.get("root");
		struct stat st;
		if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
			usage_error("no such directory '" + root + "' for --root");
		char resolved[PATH_MAX];
		if (!realpath(root.c_str(), resolved))
			usage_error("cannot resolve '" + root + "'");
		setenv("ORVEX_EXTRA_FSROOT", resolved, 1);
	}
	std::string root = env("ORVEX_EXTRA_FSROOT");
	while (!root.empty() && root.back() == '/')
		root.pop_back();
	return root;
}

// A tool run from the build tree finds a note beside it that names the
// build's library and stand-in platform; an installed tool has none, so it
// never meets the stand-ins unless it is pointed at them.
struct BuildTree
{
	std::string library, testbed;
};

static BuildTree build_tree()
{
	BuildTree tree;
	std::ifstream note(executable_dir() + "/orvex-extra.build-tree");
	for (std::string line; std::getline(note, line);)
	{
		if (line.compare(0, 8, "library=") == 0)
			tree.library = line.substr(8);
		else if (line.compare(0, 8, "testbed=") == 0)
			tree.testbed = line.substr(8);
	}
	if (!exists(tree.testbed + "/cuda/libcuda.so.1"))
		tree.testbed.clear();
	return tree;
}

// The stand-ins, when asked for: the build tree's, or ORVEX_TESTBED_DIR.
static std::string standin_dir(const BuildTree &tree)
{
	std::string dir = env("ORVEX_TESTBED_DIR");
	if (!dir.empty())
		return exists(dir + "/cuda/libcuda.so.1") ? dir : "";
	return tree.testbed;
}

static bool is_standin(void *handle)
{
	return dlsym(handle, "orvex_testbed_cuda_reset") != nullptr;
}

// The stand-in kernel driver intercepts open and ioctl, so it must be in
// the process before anything opens the control file; and a sample machine
// or snapshot copied onto an ordinary file system lists its directories in
// that file system's order, which the stand-in that lists them in name
// order (as sysfs would, the same from run to run) puts right.  Both are
// preloaded: the tool runs itself again once to get them there.
static void preload_standins(const std::string &testbed)
{
	if (env("ORVEX_EXTRA_REEXEC") == "1")
	{
		// Children (Graphviz) should not inherit the interposers.
		std::string previous = env("ORVEX_EXTRA_PREV_PRELOAD");
		if (previous.empty())
			unsetenv("LD_PRELOAD");
		else
			setenv("LD_PRELOAD", previous.c_str(), 1);
		unsetenv("ORVEX_EXTRA_PREV_PRELOAD");
		unsetenv("ORVEX_EXTRA_REEXEC");
		return;
	}
	std::string previous = env("LD_PRELOAD"), wanted;
	std::string interposer = testbed + "/nvme_vorna/libnvme_vorna_standin.so";
	if (!dlsym(RTLD_DEFAULT, "orvex_testbed_nvme_vorna_reset") && exists(interposer))
		wanted = interposer;
	// NVIDIA's cuFile over the stand-in GPU launches its copy kernel through
	// a wrapper that the stand-in copy kernel replaces.
	std::string copy_kernel = testbed + "/copy_kernel/libcufile_copy_kernel.so";
	if (!env("ORVEX_EXTRA_CUFILE").empty() && !dlsym(RTLD_DEFAULT, "cuFileCopyGpuWrap") &&
	    exists(copy_kernel))
		wanted += (wanted.empty() ? "" : ":") + copy_kernel;
	std::string sorted = testbed + "/machines/libsorted_readdir_standin.so";
	if (!env("ORVEX_EXTRA_FSROOT").empty() && exists(sorted) &&
	    previous.find(sorted) == std::string::npos)
		wanted += (wanted.empty() ? "" : ":") + sorted;
	if (wanted.empty() || !g_argv)
		return;
	setenv("ORVEX_EXTRA_PREV_PRELOAD", previous.c_str(), 1);
	setenv("LD_PRELOAD", (previous.empty() ? wanted : wanted + ":" + previous).c_str(), 1);
	setenv("ORVEX_EXTRA_REEXEC", "1", 1);
	// A sanitized tool would refuse preloaded libraries ahead of its runtime.
	std::string asan = env("ASAN_OPTIONS");
	setenv("ASAN_OPTIONS", ((asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0").c_str(),
	       1);
	execv("/proc/self/exe", g_argv);
	// Could not run again: go on without the stand-ins.
	unsetenv("ORVEX_EXTRA_REEXEC");
	previous.empty() ? unsetenv("LD_PRELOAD") : setenv("LD_PRELOAD", previous.c_str(), 1);
}

static void *open_global(const std::string &path, const char *what)
{
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
	if (!handle)
		fail(std::string("cannot load the ") + what + ": " + dlerror());
	return handle;
}

static void load_platform(Library &lib, const Args &args, const BuildTree &tree)
{
	std::string choice = args.get("platform", env("ORVEX_EXTRA_PLATFORM"));
	if (choice.empty())
		choice = "auto";
	if (choice != "auto" && choice != "standin" && choice != "real")
		usage_error("unknown platform '" + choice + "' (auto, standin or real)");
	std::string driver = args.get("cuda-driver", env("ORVEX_EXTRA_CUDA_DRIVER"));
	std::string testbed;
	if (choice == "standin")
	{
		testbed = standin_dir(tree);
		if (testbed.empty())
			throw Failure(EXIT_NO_PLATFORM,
			              "no stand-in platform here: it exists only in a build tree "
			              "(run the build's tools/orvex-extra, or set ORVEX_TESTBED_DIR)");
		if (driver.empty())
			driver = testbed + "/cuda/libcuda.so.1";
	}
	else if (!driver.empty())
	{
		if (!exists(driver))
			usage_error("no such CUDA driver '" + driver + "'");
	}
	else if (void *h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL))
	{
		// The real driver, from wherever the dynamic loader finds it.
		lib.cuda = h;
	}
	else if (choice == "auto" && !tree.testbed.empty())
	{
		// Run from the build tree on a machine without a GPU.
		testbed = tree.testbed;
		driver = testbed + "/cuda/libcuda.so.1";
	}
	else
	{
		throw Failure(EXIT_NO_PLATFORM,
		              "no CUDA driver on this machine (libcuda.so.1 is not installed): "
		              "install the NVIDIA driver, or pass --cuda-driver PATH");
	}
	if (!lib.cuda)
		lib.cuda = open_global(driver, "CUDA driver");
	lib.cuda_path = loaded_path(lib.cuda, driver.empty() ? "libcuda.so.1" : driver);
	if (!is_standin(lib.cuda))
	{
		lib.platform = "real";
		return;
	}
	// A stand-in driver, asked for or given by path: everything it touches
	// is simulated, and the tool says so.
	lib.platform = "stand-in";
	if (testbed.empty())
		testbed = standin_dir(tree);
	lib.testbed_dir = testbed;
	if (testbed.empty())
		return;
	preload_standins(testbed);
	// cuFile is a needed library of the module; loading the stand-in (or the
	// cuFile named by ORVEX_EXTRA_CUFILE, e.g. NVIDIA's over the stand-in
	// GPU) first makes the loader take it for libcufile.so.0.
	std::string cufile = env("ORVEX_EXTRA_CUFILE");
	if (cufile.empty())
		open_global(testbed + "/cufile/libcufile.so.0", "stand-in cuFile");
	else
		open_global(cufile, "cuFile named by ORVEX_EXTRA_CUFILE");
}

static std::string library_file(const Args &args, const BuildTree &tree)
{
	std::string path = args.get("library", env("ORVEX_EXTRA_LIBRARY"));
	if (!path.empty())
	{
		if (!exists(path))
			usage_error("no such library '" + path + "'");
		return path;
	}
	if (exists(tree.library))
		return tree.library;
	std::string installed = executable_dir() + "/../" ORVEX_TOOL_LIBDIR "/liborvex_extra.so.1";
	if (exists(installed))
		return installed;
	return "liborvex_extra.so.1";
}

const Library &load_library(const Args &args)
{
	static Library lib;
	if (!lib.path.empty())
		return lib;
	apply_root(args);
	int verbosity = std::min(args.verbosity, 2);
	if (verbosity > 0)
		setenv("ORVEX_EXTRA_EREPORT_LEVEL", std::to_string(verbosity).c_str(), 1);
	BuildTree tree = build_tree();
	load_platform(lib, args, tree);

	std::string file = library_file(args, tree);
	void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
	if (!handle)
		fail(std::string("cannot load liborvex_extra: ") + dlerror());
	lib.path = loaded_path(handle, file);
#define X(name) lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));
	ORVEX_LIBRARY_CALLS(X)
#undef X
	if (!lib.orvex_extra_register_ereport_callback || !lib.orvex_extra_register_ereport_level ||
	    !lib.orvex_extra_get_error)
		fail("'" + lib.path + "' is not liborvex_extra (its report calls are missing)");
#define X(name)                                                                                    \
	if (!lib.name)                                                                                 \
		fail("'" + lib.path + "' has no " #name "()");
	ORVEX_LIBRARY_CALLS(X)
#undef X

	// Start-up as a host does it: module initialisation first, then the
	// host's callback and verbosity variable.
	if (char *line = lib.orvex_extra_module_init(0))
	{
		lib.build_line = line;
		free(line);
	}
	auto level = reinterpret_cast<int **>(dlsym(handle, "orvex_extra_ereport_level"));
	if (level && *level)
		verbosity = std::max(verbosity, **level);
	install_report_callback(lib, message_prefix(), verbosity);
	return lib;
}

void Library::failed(const char *call) const
{
	char message[2000];
	if (orvex_extra_get_error(nullptr, nullptr, nullptr, message, sizeof(message)) != 0)
		throw Failure(input_refused() ? EXIT_USAGE : EXIT_FAILED, "");
	fail(std::string(call) + " failed");
}

} // namespace cli

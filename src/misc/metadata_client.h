// The HTTP client that the vendor metadata queries share: one libcurl easy
// handle per query, configured once, used for each of its requests in turn.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <curl/curl.h>

namespace orvex::cloud {

// Plain HTTP to the link-local instance-metadata address, port 80.
inline constexpr char kMetadataAddress[] = "http://169.254.169.254";

// A metadata item is a short text; anything larger is refused so that a
// misbehaving service cannot make the host allocate without bound.
inline constexpr size_t kMaxResponseBody = 64 * 1024;

// Default bounds of one request (see docs/cloud.md for the reasoning).
inline constexpr long kDefaultConnectTimeoutMs = 250;
inline constexpr long kDefaultTransferTimeoutMs = 500;

// The body of one response: text stays NULL until a body byte arrives, then
// holds the whole body so far followed by a NUL, exactly as received.
struct ResponseSlot
{
	char *text = nullptr;
	size_t length = 0;
	size_t capacity = 0;    // bytes allocated for text
	bool too_large = false; // the body went past kMaxResponseBody

	ResponseSlot() = default;
	ResponseSlot(const ResponseSlot &) = delete;
	ResponseSlot &operator=(const ResponseSlot &) = delete;
	~ResponseSlot() { free(text); }

	// Hands the text (possibly NULL) over to the caller.
	char *release() noexcept
	{
		char *t = text;
		text = nullptr;
		length = 0;
		capacity = 0;
		return t;
	}
};

// One vendor query's handle and header lists.  Every failing step is
// reported at the thread's current_elevel under the query's function name;
// the destructor cleans up on every way out.
class MetadataQuery
{
public:
	explicit MetadataQuery(const char *funcname) noexcept : funcname_(funcname) {}
	~MetadataQuery();
	MetadataQuery(const MetadataQuery &) = delete;
	MetadataQuery &operator=(const MetadataQuery &) = delete;

	// Creates and configures the handle.  upload: the AWS query, whose first
	// request is a PUT with an empty body.
	bool setup(bool upload, const char *header_line) noexcept;
	bool set_upload(bool upload) noexcept;
	// Sends header_line (copied) with the following requests in place of the
	// previous header; the previous list stays alive until the query ends.
	bool set_header(const char *header_line) noexcept;
	// One request of path (with its query string) into an empty slot.  True
	// when the transfer completed; *code then holds the response code.
	bool request(const char *path, ResponseSlot *slot, long *code) noexcept;
	// The full address of the last request, for status reports.
	const char *url() const noexcept { return url_; }
	const char *funcname() const noexcept { return funcname_; }

private:
	bool set_option_failed(const char *option, CURLcode rc) noexcept;

	const char *funcname_;
	CURL *curl_ = nullptr;
	curl_slist *headers_[2] = {nullptr, nullptr};
	char url_[256] = "";
};

// The three libcurl callbacks, visible here for the tests of the client.
extern "C" {
size_t __curl_recv_data_callback(char *ptr, size_t size, size_t nmemb, void *userdata);
size_t __curl_send_empty_callback(char *buffer, size_t size, size_t nitems, void *userdata);
int __curl_set_sockopt_callback(void *clientp, curl_socket_t curlfd, curlsocktype purpose);
}

} // namespace orvex::cloud

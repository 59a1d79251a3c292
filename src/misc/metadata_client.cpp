// The metadata HTTP client: handle set-up in its fixed order, one request at
// a time, the response-code read-back, the callbacks and the time bounds.
#include "misc/metadata_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "misc/ereport.h"

namespace orvex::cloud {

extern "C" size_t
__curl_recv_data_callback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	auto *slot = static_cast<ResponseSlot *>(userdata);
	size_t n = size * nmemb;

	if (n == 0)
		return 0;
	if (n > kMaxResponseBody - slot->length)
	{
		// Any return but n makes libcurl abandon the transfer; the query
		// reports why once curl_easy_perform() has failed.
		slot->too_large = true;
		return 0;
	}
	size_t needed = slot->length + n + 1;
	if (needed > slot->capacity)
	{
		// Grown geometrically, so a body in many small pieces costs linear
		// time; never beyond the bound.
		size_t capacity = std::max(needed, std::min(2 * slot->capacity, kMaxResponseBody + 1));
		char *text = static_cast<char *>(realloc(slot->text, capacity));
		if (!text)
		{
			// A body missing a piece would be a wrong value: the transfer is
			// abandoned and the query fails.
			ORVEX_ERROR("out of memory: %m");
			return 0;
		}
		slot->text = text;
		slot->capacity = capacity;
	}
	memcpy(slot->text + slot->length, ptr, n);
	slot->length += n;
	slot->text[slot->length] = '\0';
	return n;
}

extern "C" size_t
__curl_send_empty_callback(char *, size_t, size_t, void *)
{
	return 0;
}

extern "C" int
__curl_set_sockopt_callback(void *, curl_socket_t curlfd, curlsocktype)
{
	// A time-to-live of 1 keeps every metadata request on the first hop:
	// the service sits on the link, and nothing beyond it may answer.
	int ttl = 1;
	if (setsockopt(curlfd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) < 0)
	{
		ORVEX_ERROR("failed on setsockopt(IPPROTO_IP, IP_TTL, 1): %m");
		return CURL_SOCKOPT_ERROR;
	}
	return CURL_SOCKOPT_OK;
}

namespace {

// A bound in milliseconds from the environment; 0 leaves libcurl's own
// default in force (no bound on the transfer, 300 s on connecting).
long env_millis(const char *name, long fallback) noexcept
{
	const char *value = getenv(name);
	if (!value || !*value)
		return fallback;
	char *end;
	errno = 0;
	long ms = strtol(value, &end, 10);
	if (errno != 0 || *end != '\0' || ms < 0)
	{
		ORVEX_NOTICE("ignoring %s='%s': not a number of milliseconds, using %ld",
		             name, value, fallback);
		return fallback;
	}
	return ms;
}

} // namespace

MetadataQuery::~MetadataQuery()
{
	if (curl_)
		curl_easy_cleanup(curl_);
	for (curl_slist *list : headers_)
		curl_slist_free_all(list);
}

bool MetadataQuery::set_option_failed(const char *option, CURLcode rc) noexcept
{
	if (rc == CURLE_OK)
		return false;
	ORVEX_CURRENT_AS(funcname_, "failed on curl_easy_setopt(%s): %s",
	                 option, curl_easy_strerror(rc));
	return true;
}

bool MetadataQuery::setup(bool upload, const char *header_line) noexcept
{
	curl_ = curl_easy_init();
	if (!curl_)
	{
		ORVEX_CURRENT_AS(funcname_, "failed on curl_easy_init()");
		return false;
	}
	if (upload &&
	    set_option_failed("CURLOPT_READFUNCTION",
	                      curl_easy_setopt(curl_, CURLOPT_READFUNCTION,
	                                       __curl_send_empty_callback)))
		return false;
	if (set_option_failed("CURLOPT_WRITEFUNCTION",
	                      curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION,
	                                       __curl_recv_data_callback)) ||
	    set_option_failed("CURLOPT_SOCKOPTFUNCTION",
	                      curl_easy_setopt(curl_, CURLOPT_SOCKOPTFUNCTION,
	                                       __curl_set_sockopt_callback)))
		return false;

	// The host is a multi-threaded server: libcurl must not arm SIGALRM
	// for its name-resolution time-outs (a signal that may land on any of
	// the host's threads, and a longjmp out of another thread's stack).  On
	// Linux libcurl sends with MSG_NOSIGNAL, so no SIGPIPE either.
	//
	// Module start-up must not hang on a network that silently drops the
	// probe or a service that accepts and never answers: every request is
	// bounded, far above what a link-local service needs.
	if (set_option_failed("CURLOPT_NOSIGNAL",
	                      curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L)) ||
	    set_option_failed("CURLOPT_CONNECTTIMEOUT_MS",
	                      curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
	                                       env_millis("ORVEX_EXTRA_CLOUD_CONNECT_TIMEOUT_MS",
	                                                  kDefaultConnectTimeoutMs))) ||
	    set_option_failed("CURLOPT_TIMEOUT_MS",
	                      curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS,
	                                       env_millis("ORVEX_EXTRA_CLOUD_TIMEOUT_MS",
	                                                  kDefaultTransferTimeoutMs))))
		return false;

	// The services are link-local and answer plain HTTP only: a proxy named
	// in the host's environment (http_proxy, ALL_PROXY, ...) must never see
	// the requests or the AWS token, nor answer in the service's place, and
	// no other protocol may be reached, by redirection either.
	if (set_option_failed("CURLOPT_PROXY", curl_easy_setopt(curl_, CURLOPT_PROXY, "")) ||
	    set_option_failed("CURLOPT_NOPROXY", curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*")) ||
	    set_option_failed("CURLOPT_PROTOCOLS_STR",
	                      curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http")) ||
	    set_option_failed("CURLOPT_REDIR_PROTOCOLS_STR",
	                      curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http")))
		return false;

	if (upload)
	{
		if (!set_upload(true))
			return false;
		// An upload of unknown size is announced with "Expect: 100-continue";
		// libcurl would wait a whole second for the interim answer before
		// sending the empty body, longer than the transfer bound.
		if (set_option_failed("CURLOPT_EXPECT_100_TIMEOUT_MS",
		                      curl_easy_setopt(curl_, CURLOPT_EXPECT_100_TIMEOUT_MS, 100L)))
			return false;
	}
	return set_header(header_line);
}

bool MetadataQuery::set_upload(bool upload) noexcept
{
	return !set_option_failed("CURLOPT_UPLOAD",
	                          curl_easy_setopt(curl_, CURLOPT_UPLOAD, upload ? 1L : 0L));
}

bool MetadataQuery::set_header(const char *header_line) noexcept
{
	curl_slist *&list = headers_[headers_[0] ? 1 : 0];
	list = curl_slist_append(nullptr, header_line);
	if (!list)
	{
		ORVEX_CURRENT_AS(funcname_, "failed on curl_slist_append()");
		return false;
	}
	return !set_option_failed("CURLOPT_HTTPHEADER",
	                          curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list));
}

bool MetadataQuery::request(const char *path, ResponseSlot *slot, long *code) noexcept
{
	snprintf(url_, sizeof(url_), "%s%s", kMetadataAddress, path);

	CURLcode rc = curl_easy_setopt(curl_, CURLOPT_URL, url_);
	if (rc != CURLE_OK)
	{
		ORVEX_CURRENT_AS(funcname_, "failed on curl_easy_setopt(CURLOPT_URL, '%s'): %s",
		                 url_, curl_easy_strerror(rc));
		return false;
	}
	if (set_option_failed("CURLOPT_WRITEDATA",
	                      curl_easy_setopt(curl_, CURLOPT_WRITEDATA, slot)))
		return false;
	rc = curl_easy_perform(curl_);
	if (rc != CURLE_OK)
	{
		if (slot->too_large)
			ORVEX_CURRENT_AS(funcname_,
			                 "failed on curl_easy_perform('%s'): response body larger than %zu bytes",
			                 url_, kMaxResponseBody);
		else
			ORVEX_CURRENT_AS(funcname_, "failed on curl_easy_perform('%s'): %s",
			                 url_, curl_easy_strerror(rc));
		return false;
	}
	rc = curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, code);
	if (rc != CURLE_OK)
	{
		ORVEX_CURRENT_AS(funcname_, "failed on curl_easy_getinfo(CURLINFO_RESPONSE_CODE): %s",
		                 curl_easy_strerror(rc));
		return false;
	}
	return true;
}

} // namespace orvex::cloud

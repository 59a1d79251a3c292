// The topology report: GPUs, storage devices and configured directories as
// one line of JSON text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pcie/topology.h"

namespace orvex {

namespace {

// The length of the well-formed UTF-8 character at p; 0 when it is none
// (a stray continuation byte, an overlong form, a surrogate, a cut one).
size_t utf8_sequence_length(const unsigned char *p) noexcept
{
	if (p[0] < 0x80)
		return 1;
	size_t n = p[0] >= 0xc2 && p[0] <= 0xdf ? 2 : p[0] >= 0xe0 && p[0] <= 0xef ? 3
	           : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : 0;
	for (size_t i = 1; i < n; i++)
	{
		if ((p[i] & 0xc0) != 0x80)
			return 0;
	}
	if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0) ||
	    (p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))
		return 0;
	return n;
}

// Writes pieces into a fixed buffer; once the text has reached the buffer's
// size it is too long, and nothing more is written.
class ReportWriter
{
public:
	ReportWriter(char *buf, size_t size) noexcept : buf_(buf), size_(size) {}

	bool full() const noexcept { return len_ >= size_; }
	bool failed() const noexcept { return failed_; }

	void put(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)))
	{
		if (full() || failed_)
			return;
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
		va_end(ap);
		if (n < 0)
			failed_ = true;
		else
			len_ += static_cast<size_t>(n);
	}

	// A text of the machine inside a JSON string: quotes, backslashes and
	// control characters are escaped, and bytes that are not UTF-8 become
	// U+FFFD, so the report always parses.
	void put_text(const char *text) noexcept
	{
		for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;)
		{
			size_t n = utf8_sequence_length(p);
			if (n == 0)
			{
				put("\\ufffd");
				p++;
			}
			else if (n > 1)
			{
				put("%.*s", static_cast<int>(n), reinterpret_cast<const char *>(p));
				p += n;
			}
			else
			{
				if (*p == '"' || *p == '\\')
					put("\\%c", *p);
				else if (*p < 0x20)
					put("\\u%04x", *p);
				else
					put("%c", *p);
				p++;
			}
		}
	}

	// put() of a piece that ends in one quoted text: "<before>\"<text>\""
	void put_field(const char *before, const char *text) noexcept
	{
		put("%s\"", before);
		put_text(text);
		put("\"");
	}

private:
	char *buf_;
	size_t size_;
	size_t len_ = 0;
	bool failed_ = false;
};

void put_gpu(ReportWriter &w, const PcieDevice *gpu) noexcept
{
	w.put(" { \"dindex\" : \"%d\",", gpu->u.gpu.dindex);
	w.put_field(" \"name\" : ", gpu->u.gpu.name);
	w.put_field(", \"uuid\" : ", gpu->u.gpu.uuid);
	w.put(", \"pcie\" : \"%04x:%02x:%02x:%d\" }", gpu->domain, gpu->bus, gpu->device, gpu->function);
}

void put_optional_field(ReportWriter &w, const char *before, const char *text) noexcept
{
	if (text[0] != '\0')
		w.put_field(before, text);
}

void put_storage(ReportWriter &w, const PcieDevice *dev) noexcept
{
	w.put(" {");
	if (dev->pci_kind == PCIDEV_KIND__HCA)
	{
		w.put_field(" \"type\" : \"hca\", \"name\" : ", dev->u.hca.name);
		put_optional_field(w, ", \"hca_type\" : ", dev->u.hca.hca_type);
		put_optional_field(w, ", \"node_guid\" : ", dev->u.hca.node_guid);
	}
	else
	{
		w.put_field(" \"type\" : \"nvme\", \"name\" : ", dev->u.nvme.name);
		put_optional_field(w, ", \"model\" : ", dev->u.nvme.model);
		put_optional_field(w, ", \"serial\" : ", dev->u.nvme.serial);
		put_optional_field(w, ", \"firmware\" : ", dev->u.nvme.firmware);
	}
	w.put(", \"pcie\" : \"%04x:%02x:%02x:%d\", \"distance\" : \"%d\", \"optimal_gpus\" : \"%ld\", \"numa_gpus\" : \"%ld\" }",
	      dev->domain, dev->bus, dev->device, dev->function, dev->distance,
	      static_cast<long>(dev->optimal_gpus), static_cast<long>(dev->numa_gpus));
}

void put_directory(ReportWriter &w, const ManualDirEntry *entry) noexcept
{
	w.put_field(" { \"dir\" : ", entry->dir);
	GpuMask gpus = entry->optimal_gpus & topology().system_gpus;
	w.put(", \"optimal_gpus\" : \"%ld\" }", static_cast<long>(gpus));
}

// One section per non-empty list: " "name" : [ item, item ]".
template <typename Item, typename PutItem>
void put_section(ReportWriter &w, bool &first_section, const char *name, DListNode *list,
                 Item *(*item_of)(DListNode *), PutItem put_item) noexcept
{
	if (dlist_is_empty(list))
		return;
	w.put("%s \"%s\" : [", first_section ? "" : ",", name);
	first_section = false;
	bool first_item = true;
	ORVEX_DLIST_FOREACH(iter, next, list)
	{
		if (!first_item)
			w.put(",");
		first_item = false;
		put_item(w, item_of(iter));
	}
	w.put(" ]");
}

ManualDirEntry *dir_entry_of(DListNode *n) noexcept
{
	return ORVEX_DLIST_ENTRY(n, ManualDirEntry, chain);
}

} // namespace

char *__pcie_propaties_cstring(uint64_t bufsz) noexcept
{
	if (bufsz < 2)
		return report_too_small();
	UniqueString buf(static_cast<char *>(malloc(bufsz)));
	if (!buf)
		return nullptr;

	ReportWriter w(buf.get(), bufsz);
	bool first_section = true;
	w.put("{");
	put_section(w, first_section, "gpus", &topology().pcie_gpu_list, device_of_chain, put_gpu);
	put_section(w, first_section, "disk", &topology().pcie_nvme_list, device_of_chain, put_storage);
	put_section(w, first_section, "vfs", &topology().vfs_dir_list, dir_entry_of, put_directory);
	w.put("}");

	return w.failed() ? nullptr : w.full() ? report_too_small() : strdup(buf.get());
}

} // namespace orvex

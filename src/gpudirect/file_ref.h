// One reference to a file-table record, released when it goes out of scope
// unless handed on with release().
#pragma once

#include <utility>

#include "gpudirect/file_table.h"

namespace orvex {

class FileRef
{
public:
	explicit FileRef(CuFileDesc *cfdesc) noexcept : cfdesc_(cfdesc) {}
	~FileRef()
	{
		if (cfdesc_)
			__cufile__close_file(cfdesc_);
	}
	FileRef(const FileRef &) = delete;
	FileRef &operator=(const FileRef &) = delete;

	explicit operator bool() const noexcept { return cfdesc_ != nullptr; }
	CuFileDesc *operator->() const noexcept { return cfdesc_; }
	CuFileDesc *get() const noexcept { return cfdesc_; }
	// Hands the reference to a new owner, which must release it.
	CuFileDesc *release() noexcept { return std::exchange(cfdesc_, nullptr); }

private:
	CuFileDesc *cfdesc_;
};

} // namespace orvex

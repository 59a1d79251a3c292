// Injected faults of a stand-in: "make the nth next call of this entry point
// fail with that value", counted down per entry point and fired once.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex_testbed {

template <typename Fault>
class FaultPlan
{
public:
	// nth = 1 is the very next call; nth < 1 plans nothing.
	void add(std::string_view entry, int nth, Fault fault)
	{
		if (nth < 1)
			return;
		std::lock_guard lock(mutex_);
		pending_.push_back({std::string(entry), nth, fault});
		planned_.store(pending_.size(), std::memory_order_release);
	}

	// Counts one call of the entry point; returns the fault it must report.
	// When several faults fall due on the same call, the earliest planned wins.
	std::optional<Fault> next(std::string_view entry)
	{
		// Calls that nobody planned for stay off the lock.
		if (planned_.load(std::memory_order_acquire) == 0)
			return std::nullopt;
		std::lock_guard lock(mutex_);
		std::optional<Fault> due;
		for (auto it = pending_.begin(); it != pending_.end();) {
			if (it->entry == entry && --it->countdown == 0) {
				if (!due)
					due = it->fault;
				it = pending_.erase(it);
			} else {
				++it;
			}
		}
		planned_.store(pending_.size(), std::memory_order_release);
		return due;
	}

	void clear()
	{
		std::lock_guard lock(mutex_);
		pending_.clear();
		planned_.store(0, std::memory_order_release);
	}

private:
	struct Pending
	{
		std::string entry;
		int countdown;
		Fault fault;
	};
	std::mutex mutex_;
	std::vector<Pending> pending_;
	std::atomic<size_t> planned_{0};
};

} // namespace orvex_testbed

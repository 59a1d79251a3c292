// The final mix of Bob Jenkins' lookup3 hash over a 64-bit key, as used for
// the bucket of the registered file table and of the block-device cache.
#pragma once

#include <cstdint>

namespace orvex {

constexpr uint32_t rotl32(uint32_t x, unsigned k) noexcept
{
	return (x << k) | (x >> (32 - k));
}

// init 0x9e735654 = 0x9e3779b9 + 4 + 3923095; a takes the low half of the
// key, b the high half.
constexpr uint32_t lookup3_final_mix(uint64_t key) noexcept
{
	constexpr uint32_t init = 0x9e735654u;
	uint32_t a = init + static_cast<uint32_t>(key);
	uint32_t b = init + static_cast<uint32_t>(key >> 32);
	uint32_t c = init;

	c ^= b; c -= rotl32(b, 14);
	a ^= c; a -= rotl32(c, 11);
	b ^= a; b -= rotl32(a, 25);
	c ^= b; c -= rotl32(b, 16);
	a ^= c; a -= rotl32(c, 4);
	b ^= a; b -= rotl32(a, 14);
	c ^= b; c -= rotl32(b, 24);
	return c;
}

constexpr uint32_t lookup3_bucket(uint64_t key, uint32_t nbuckets) noexcept
{
	return lookup3_final_mix(key) % nbuckets;
}

} // namespace orvex

// Whether two declarations of the same entity are interchangeable at the
// binary level: the same type, or pointers to such, or integers and enums
// of one size, or records of one size and alignment (their fields are
// compared one by one where the records are declared).
#pragma once

#include <type_traits>

namespace abi_check {

template <typename A, typename B, typename = void>
struct same : std::false_type
{};

template <typename T>
constexpr bool integer_like = std::is_integral_v<T> || std::is_enum_v<T>;

template <typename A, typename B>
constexpr bool same_v = std::disjunction_v<std::is_same<std::remove_cv_t<A>, std::remove_cv_t<B>>,
                                           same<std::remove_cv_t<A>, std::remove_cv_t<B>>>;

template <typename T>
constexpr bool record = std::is_class_v<T> || std::is_union_v<T>;

// Integers: one size, and one signedness unless one side is an enum (C
// leaves an enum's signedness to the compiler).
template <typename A, typename B>
struct same<A, B, std::enable_if_t<integer_like<A> && integer_like<B>>>
    : std::bool_constant<sizeof(A) == sizeof(B) &&
                         (std::is_enum_v<A> || std::is_enum_v<B> ||
                          std::is_signed_v<A> == std::is_signed_v<B>)>
{};

template <typename A, typename B>
struct same<A, B, std::enable_if_t<record<A> && record<B>>>
    : std::bool_constant<sizeof(A) == sizeof(B) && alignof(A) == alignof(B)>
{};

template <typename A, typename B>
struct same<A *, B *> : std::bool_constant<same_v<A, B>>
{};

template <typename... T>
struct list
{};

template <typename... A, typename... B>
constexpr bool same_parameters(list<A...>, list<B...>)
{
	if constexpr (sizeof...(A) != sizeof...(B))
		return false;
	else
		return (same_v<A, B> && ...);
}

template <typename RA, typename... A, typename RB, typename... B>
struct same<RA(A...), RB(B...)>
    : std::bool_constant<same_v<RA, RB> && same_parameters(list<A...>{}, list<B...>{})>
{};

// Compares the types of two functions given by name.
#define ABI_SAME_FUNCTION(ours, theirs) \
	static_assert(::abi_check::same_v<decltype(ours), decltype(theirs)>, \
	              #ours " does not match the declaration of " #theirs)

} // namespace abi_check

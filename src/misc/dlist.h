// Intrusive circular doubly linked list with a head node.  Insertion
// appends at the tail and walks start at head->next, so a list keeps its
// members in insertion order.  A head whose links are both null counts as
// empty, like one that points to itself.
#pragma once

#include <cstddef>

namespace orvex {

struct DListNode
{
	DListNode *prev = nullptr;
	DListNode *next = nullptr;
};

inline void dlist_init(DListNode *head) noexcept
{
	head->prev = head->next = head;
}

inline bool dlist_is_empty(const DListNode *head) noexcept
{
	return head->next == nullptr || head->next == head;
}

inline void dlist_push_tail(DListNode *head, DListNode *node) noexcept
{
	if (head->next == nullptr)
		dlist_init(head);
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

inline void dlist_delete(DListNode *node) noexcept
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	node->prev = node->next = nullptr;
}

inline bool dlist_is_linked(const DListNode *node) noexcept
{
	return node->next != nullptr;
}

template <typename T, size_t Offset>
inline T *dlist_container(DListNode *node) noexcept
{
	return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - Offset);
}

} // namespace orvex

// Walks the members of a list; safe against deleting the current member.
#define ORVEX_DLIST_FOREACH(iter, next_, head)                                   \
	for (orvex::DListNode *iter = (head)->next ? (head)->next : (head),           \
	                      *next_ = iter->next;                                   \
	     iter != (head); iter = next_, next_ = iter->next)

#define ORVEX_DLIST_ENTRY(node, type, member) \
	reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, member))

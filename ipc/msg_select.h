#pragma once
// A queued message and the rules that pick one by type; pure, so the host
// tests use them as they stand.
#include <quarn/ipc.h>
#include <quarn/list.h>

struct msg_msgseg {
	struct msg_msgseg *next;
	// then the text
};

struct msg_msg {
	struct list_head m_list;
	long m_type;
	int m_ts; // text size
	struct msg_msgseg *next;
	void *security;
	// then the first part of the text
};

// No block, header included, exceeds a page.
#define DATALEN_MSG (4096 - (long)sizeof(struct msg_msg))
#define DATALEN_SEG (4096 - (long)sizeof(struct msg_msgseg))
static_assert(DATALEN_MSG == 4048 && DATALEN_SEG == 4088);

#define SEARCH_ANY 1
#define SEARCH_EQUAL 2
#define SEARCH_NOTEQUAL 3
#define SEARCH_LESSEQUAL 4

// The search rule for msgtyp; a negative type becomes its absolute value.
static inline int msg_convert_mode(long *msgtyp, int msgflg)
{
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		*msgtyp = *msgtyp == (-__LONG_MAX__ - 1) ? __LONG_MAX__ : -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	return (msgflg & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
}

static inline bool msg_type_matches(long m_type, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
		return true;
	case SEARCH_LESSEQUAL:
		return m_type <= type;
	case SEARCH_EQUAL:
		return m_type == type;
	case SEARCH_NOTEQUAL:
		return m_type != type;
	}
	return false;
}

// The message a receiver takes from the queue q, oldest first, or none:
// the first match, or for SEARCH_LESSEQUAL the oldest of the lowest type
// not above the limit. allow(msg, type) is the security hook's verdict.
template <typename Allow>
static inline struct msg_msg *msg_find(struct list_head *q, long msgtyp, int mode, Allow allow)
{
	struct msg_msg *found = nullptr;
	for (struct list_head *tmp = q->next; tmp != q; tmp = tmp->next) {
		struct msg_msg *walk = list_entry(tmp, struct msg_msg, m_list);
		if (!msg_type_matches(walk->m_type, msgtyp, mode) || !allow(walk, msgtyp))
			continue;
		found = walk;
		if (mode != SEARCH_LESSEQUAL || walk->m_type == 1)
			break;
		msgtyp = walk->m_type - 1;
	}
	return found;
}

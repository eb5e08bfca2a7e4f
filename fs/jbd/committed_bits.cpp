// The last committed copy of an allocation bitmap: a block freed in a
// transaction not yet committed must not be handed out again, since a cut
// before the commit would bring back the old owner's pointer to it.
#include <quarn/bitops.h>
#include "jbd_internal.h"

namespace {
// The committed copy of bh, with its state lock taken; none without one.
const unsigned long *lock_committed(struct buffer_head *bh)
{
	jbd_lock_bh_state(bh);
	struct journal_head *jh = buffer_jbd(bh) ? bh2jh(bh) : nullptr;
	return jh && jh->b_committed_data ? (const unsigned long *)jh->b_committed_data : nullptr;
}
} // namespace

int journal_committed_bit(struct buffer_head *bh, unsigned long nr)
{
	const unsigned long *c = lock_committed(bh);
	int r = c ? test_bit(nr, c) : -1;
	jbd_unlock_bh_state(bh);
	return r;
}

unsigned long journal_committed_next_zero(struct buffer_head *bh, unsigned long size, unsigned long start)
{
	const unsigned long *c = lock_committed(bh);
	unsigned long r = c ? find_next_zero_bit(c, size, start) : start;
	jbd_unlock_bh_state(bh);
	return r;
}

bool journal_claim_bit(struct buffer_head *bh, unsigned long nr)
{
	auto *map = (unsigned long *)bh->data;
	if (test_and_set_bit(nr, map))
		return false;
	const unsigned long *c = lock_committed(bh);
	bool ok = !(c && test_bit(nr, c));
	if (!ok)
		clear_bit(nr, map);
	jbd_unlock_bh_state(bh);
	return ok;
}

int journal_free_bit(struct buffer_head *bh, unsigned long nr)
{
	jbd_lock_bh_state(bh);
	struct journal_head *jh = buffer_jbd(bh) ? bh2jh(bh) : nullptr;
	if (jh && jh->b_committed_data)
		set_bit(nr, (unsigned long *)jh->b_committed_data);
	int was = test_and_clear_bit(nr, (unsigned long *)bh->data);
	jbd_unlock_bh_state(bh);
	return was;
}

// Journal calls on behalf of ext3: a failure is reported under the
// caller's name and the handle remembers it.
#include <quarn/buffer_head.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>

#include "ext3_internal.h"

// Journal calls on a buffer run through thin wrappers that hand the caller's name and the result
// to checked, which returns the result unchanged. A non-zero result with a handle present goes on
// to ext3_abort_handle: it keeps the first error in h_err, prints one message per handle and sets
// h_aborted, which silences later failures. The super block for the error text comes from the
// journal behind the handle's transaction; without one the message just says error.
void ext3_abort_handle(const char *caller, const char *err_fn, struct buffer_head *bh, struct journal_handle *handle,
		       int err)
{
	(void)bh;
	if (!handle->h_err)
		handle->h_err = err;
	if (handle->h_aborted)
		return;
	char buf[16];
	struct jbd_transaction *t = handle->h_transaction;
	auto *sb = t && t->t_journal ? (struct super_block *)t->t_journal->j_private : nullptr;
	printk(KERN_ERR "%s: aborting transaction: %s in %s\n", caller, sb ? ext3_error_text(sb, err, buf) : "error",
	       err_fn);
	handle->h_aborted = 1;
}

namespace {
// The wrappers make the journal call as the last argument, so it has run by the time this body
// starts. A null handle leaves nothing to mark, and the error is returned all the same.
int checked(const char *where, const char *wrapper, struct journal_handle *handle, struct buffer_head *bh, int err)
{
	if (err && handle)
		ext3_abort_handle(where, wrapper, bh, handle, err);
	return err;
}
} // namespace

int __ext3_journal_get_write_access(const char *where, struct journal_handle *handle, struct buffer_head *bh)
{
	return checked(where, "__ext3_journal_get_write_access", handle, bh, journal_get_write_access(handle, bh));
}

int __ext3_journal_get_undo_access(const char *where, struct journal_handle *handle, struct buffer_head *bh)
{
	return checked(where, "__ext3_journal_get_undo_access", handle, bh, journal_get_undo_access(handle, bh));
}

int __ext3_journal_get_create_access(const char *where, struct journal_handle *handle, struct buffer_head *bh)
{
	return checked(where, "__ext3_journal_get_create_access", handle, bh, journal_get_create_access(handle, bh));
}

int __ext3_journal_dirty_metadata(const char *where, struct journal_handle *handle, struct buffer_head *bh)
{
	return checked(where, "__ext3_journal_dirty_metadata", handle, bh, journal_dirty_metadata(handle, bh));
}

int __ext3_journal_forget(const char *where, struct journal_handle *handle, struct buffer_head *bh)
{
	return checked(where, "__ext3_journal_forget", handle, bh, journal_forget(handle, bh));
}

int __ext3_journal_revoke(const char *where, struct journal_handle *handle, u64 blocknr, struct buffer_head *bh)
{
	return checked(where, "__ext3_journal_revoke", handle, bh, journal_revoke(handle, (unsigned long)blocknr, bh));
}

// Recovery's reads of the log (with read-ahead) and its writes of replayed
// blocks into the file system's device.
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// Read-ahead of up to 128 KiB of log, in groups of 8 requests.
static void log_readahead(struct jbd_journal *journal, unsigned long start)
{
	// With 1024-byte blocks the window is 128 blocks; starting at 1000 in a log of 1024 it is
	// clipped to 24.
	unsigned long max = start + 131072 / journal->j_blocksize;
	if (max > journal->j_maxlen)
		max = journal->j_maxlen;
	struct buffer_head *batch[8];
	int nbufs = 0;
	for (unsigned long next = start; next < max; next++) {
		unsigned long blocknr;
		// A failure here merely shortens the read-ahead. The requests already batched are still
		// sent below, and jbd_read_log_block() reads its own block if need be.
		if (journal_bmap(journal, next, &blocknr) < 0) {
			printk(KERN_ERR "JBD: bad block at offset %u\n", (unsigned)next);
			break;
		}
		struct buffer_head *bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
		if (!bh)
			break;
		if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
			batch[nbufs++] = bh;
			if (nbufs == 8) {
				ll_rw_block(READ, nbufs, batch);
				for (int i = 0; i < nbufs; i++)
					brelse(batch[i]);
				nbufs = 0;
			}
		} else {
			// Already valid or already in flight, so only the reference from __getblk() has to go.
			brelse(bh);
		}
	}
	if (nbufs) {
		ll_rw_block(READ, nbufs, batch);
		for (int i = 0; i < nbufs; i++)
			brelse(batch[i]);
	}
}

int jbd_read_log_block(struct jbd_journal *journal, unsigned long block, struct buffer_head **bhp)
{
	if (block >= journal->j_maxlen) {
		printk(KERN_ERR "JBD: corrupted journal superblock\n");
		return -EIO;
	}
	unsigned long blocknr;
	if (int err = journal_bmap(journal, block, &blocknr); err < 0) {
		printk(KERN_ERR "JBD: bad block at offset %u\n", (unsigned)block);
		return err;
	}
	struct buffer_head *bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		// Read-ahead starts at this very block, and only if the buffer was never submitted before,
		// so blocks fetched by an earlier window don't start another.
		if (!buffer_req(bh))
			log_readahead(journal, block);
		// Covers a read-ahead that stopped early or did not run. A locked buffer has I/O under way
		// and is just waited for.
		if (!buffer_uptodate(bh) && !buffer_locked(bh))
			ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
	}
	if (!buffer_uptodate(bh)) {
		printk(KERN_ERR "JBD: Failed to read block at offset %u\n", (unsigned)block);
		brelse(bh);
		return -EIO;
	}
	*bhp = bh;
	// On success the caller owns a reference and gives it back through jbd_release_log_block(); on
	// failure *bhp is left untouched.
	return 0;
}

void jbd_release_log_block(struct buffer_head *bh) { brelse(bh); }

const void *jbd_log_block_data(struct buffer_head *bh) { return bh->data; }

int jbd_replay_home_block(struct jbd_journal *journal, unsigned long home, const void *data, bool escaped)
{
	// A tag is outside input: it must not send a write past the device.
	u64 dev_blocks = (u64)journal->j_fs_dev->inode->i_size / (u64)journal->j_blocksize;
	// Valid homes run from 0 to dev_blocks - 1: a 1 MiB device with 1024-byte blocks takes 0 to
	// 1023.
	if (home >= dev_blocks)
		return -EIO;
	struct buffer_head *nbh = __getblk(journal->j_fs_dev, home, journal->j_blocksize);
	if (!nbh)
		return -ENOMEM;
	lock_buffer(nbh);
	memcpy(nbh->data, data, journal->j_blocksize);
	// A block that began with the journal's magic was logged with those four bytes zeroed, so that
	// it can't pass for a log header. They are put back here.
	if (escaped) {
		u32 magic = jbd_be32(JBD_MAGIC);
		memcpy(nbh->data, &magic, 4);
	}
	// The whole block was overwritten, so it is valid without having been read. It is only dirtied
	// here; jbd_flush_fs_device() writes it out.
	set_buffer_uptodate(nbh);
	mark_buffer_dirty(nbh);
	unlock_buffer(nbh);
	brelse(nbh);
	return 0;
}

int jbd_flush_fs_device(struct jbd_journal *journal) { return sync_blockdev(journal->j_fs_dev); }

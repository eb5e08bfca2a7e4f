// The journal superblock's checks and its feature words.
#include <quarn/errno.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>

// Checks a journal superblock before its numbers are used, and tests and sets its feature bits.
// jbd_validate_superblock has to run first, because it sets j_format_version, on which the feature
// calls depend. journal_set_features succeeds at once if the bits are already on; otherwise it
// asks whether this code knows them all, and only then changes the superblock, in memory alone.
// The number of tags a descriptor block can hold is worked out from the block size.
int jbd_validate_superblock(struct jbd_journal *journal)
{
	struct jbd_superblock *sb = journal->j_superblock;
	if (sb->header.magic != jbd_be32(JBD_MAGIC) || jbd_be32(sb->block_size) != (u32)journal->j_blocksize) {
		printk(KERN_WARNING "JBD: no valid journal superblock found\n");
		return -EINVAL;
	}
	switch (jbd_be32(sb->header.block_type)) {
	case JBD_SUPERBLOCK_V1:
		journal->j_format_version = 1;
		break;
	case JBD_SUPERBLOCK_V2:
		journal->j_format_version = 2;
		break;
	default:
		printk(KERN_WARNING "JBD: unrecognised superblock format ID\n");
		return -EINVAL;
	}
	u32 total = jbd_be32(sb->total_blocks);
	// The superblock may make the log shorter than the space given, but not longer: with j_maxlen
	// 2048, a total of 1024 is taken over and a total of 4096 is refused.
	if (total < journal->j_maxlen) {
		journal->j_maxlen = total;
	} else if (total > journal->j_maxlen) {
		printk(KERN_WARNING "JBD: journal file too short\n");
		return -EINVAL;
	}
	// A log area or tail outside the journal would walk recovery and the
	// free-space count off its end.
	u32 first = jbd_be32(sb->first_log_block), tail = jbd_be32(sb->tail_block);
	if (first < 1 || first >= total || (tail != 0 && (tail < first || tail >= total))) {
		printk(KERN_WARNING "JBD: no valid journal superblock found\n");
		return -EINVAL;
	}
	return 0;
}

int journal_check_used_features(struct jbd_journal *journal, unsigned long compat, unsigned long ro,
				unsigned long incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	// A version 1 superblock has no feature words, so no bit can be in use there.
	if (journal->j_format_version == 1)
		return 0;
	const struct jbd_superblock *sb = journal->j_superblock;
	return (jbd_be32(sb->compat_features) & compat) == compat &&
	       (jbd_be32(sb->ro_compat_features) & ro) == ro &&
	       (jbd_be32(sb->incompat_features) & incompat) == incompat;
}

int journal_check_available_features(struct jbd_journal *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	if (journal->j_format_version != 2)
		return 0;
	return (compat & ~(unsigned long)JBD_KNOWN_COMPAT) == 0 && (ro & ~(unsigned long)JBD_KNOWN_ROCOMPAT) == 0 &&
	       (incompat & ~(unsigned long)JBD_KNOWN_INCOMPAT) == 0;
}

int journal_set_features(struct jbd_journal *journal, unsigned long compat, unsigned long ro,
			 unsigned long incompat)
{
	if (journal_check_used_features(journal, compat, ro, incompat))
		return 1;
	if (!journal_check_available_features(journal, compat, ro, incompat))
		return 0;
	struct jbd_superblock *sb = journal->j_superblock;
	sb->compat_features |= jbd_be32((u32)compat);
	sb->ro_compat_features |= jbd_be32((u32)ro);
	sb->incompat_features |= jbd_be32((u32)incompat);
	return 1;
}

// The first tag also carries the UUID. With a 12-byte header, 8-byte tags and a 16-byte UUID, a
// 1024-byte block starts with 1012 bytes, the first tag leaves 988, and 121 more fit before only
// 20 remain: 122 tags.
int jbd_tags_per_descriptor(int blocksize)
{
	// Commit closes a descriptor once less than a tag and a UUID remain.
	int space = blocksize - (int)sizeof(struct jbd_header), tags = 0;
	bool first = true;
	while (space >= (int)(sizeof(struct jbd_block_tag) + JBD_UUID_SIZE)) {
		space -= sizeof(struct jbd_block_tag) + (first ? JBD_UUID_SIZE : 0);
		first = false;
		tags++;
	}
	return tags;
}

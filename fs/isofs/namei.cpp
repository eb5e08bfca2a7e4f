// Lookup, and the four dentry-operation sets: strict and relaxed (case
// folded) ISO names, and the same ignoring trailing dots for Joliet.
#include "isofs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

// Finds names in a directory and gives the dentry cache its rules for hashing and comparing them.
// Four thin pairs of functions pass the joliet and nocase flags to hash_common and compare_common,
// which must treat a name alike: names that compare equal need equal hashes, or a cached dentry is
// missed. On a lookup, isofs_iop_lookup gives the dentry the root's operations, find_entry walks
// the records, record_matches judges them by those same operations, and the place found is turned
// into an inode.
unsigned strip_dots(const unsigned char *name, unsigned len)
{
	while (len && name[len - 1] == '.')
		len--;
	return len;
}

// Folds ASCII letters alone: 'A' (0x41) becomes 'a' (0x61), while bytes above 0x7f pass unchanged.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c | 0x20) : c; }

int hash_common(struct qstr *qstr, bool joliet, bool nocase)
{
	// With joliet, "readme." is hashed over 6 of its 7 bytes and so shares the hash of "readme";
	// the qstr's own len is not changed.
	unsigned len = joliet ? strip_dots(qstr->name, qstr->len) : qstr->len;
	u32 hash = 0;
	for (unsigned i = 0; i < len; i++)
		hash = partial_name_hash(nocase ? fold(qstr->name[i]) : qstr->name[i], hash);
	qstr->hash = hash;
	return 0;
}

// Returns 0 for equal and 1 for different, the d_compare convention, which is why record_matches
// negates the result.
int compare_common(struct qstr *a, struct qstr *b, bool joliet, bool nocase)
{
	unsigned alen = a->len, blen = b->len;
	if (joliet) {
		alen = strip_dots(a->name, alen);
		blen = strip_dots(b->name, blen);
	}
	if (alen != blen)
		return 1;
	for (unsigned i = 0; i < alen; i++) {
		unsigned char x = a->name[i], y = b->name[i];
		if (nocase ? fold(x) != fold(y) : x != y)
			return 1;
	}
	return 0;
}

int isofs_dop_hash(struct dentry *, struct qstr *q) { return hash_common(q, false, false); }
int isofs_dop_compare(struct dentry *, struct qstr *a, struct qstr *b) { return compare_common(a, b, false, false); }
int isofs_dop_hash_nocase(struct dentry *, struct qstr *q) { return hash_common(q, false, true); }
int isofs_dop_compare_nocase(struct dentry *, struct qstr *a, struct qstr *b)
{
	return compare_common(a, b, false, true);
}
int isofs_dop_hash_joliet(struct dentry *, struct qstr *q) { return hash_common(q, true, false); }
int isofs_dop_compare_joliet(struct dentry *, struct qstr *a, struct qstr *b)
{
	return compare_common(a, b, true, false);
}
int isofs_dop_hash_joliet_nocase(struct dentry *, struct qstr *q) { return hash_common(q, true, true); }
int isofs_dop_compare_joliet_nocase(struct dentry *, struct qstr *a, struct qstr *b)
{
	return compare_common(a, b, true, true);
}

// Does the record's name (as shown) match the wanted one?
bool record_matches(struct dentry *dentry, const u8 *de, char *names, struct inode *dir)
{
	const char *name;
	int len;
	// A one-byte name of 0 or 1 is the directory itself or its parent, not text, so it is compared
	// as "." or ".." and never goes through isofs_display_name.
	if (de[ISO_REC_NAME_LEN] == 1 && de[ISO_REC_NAME] == 0) {
		if (!dentry->d_name.len)
			return true;
		name = ".";
		len = 1;
	} else if (de[ISO_REC_NAME_LEN] == 1 && de[ISO_REC_NAME] == 1) {
		name = "..";
		len = 2;
	} else {
		len = isofs_display_name(de, names, dir);
		if (len <= 0)
			return false;
		name = names;
	}
	// The hash may stay 0, since compare_common reads just the length and the bytes.
	struct qstr found = {.hash = 0, .len = (u32)len, .name = (const unsigned char *)name};
	const struct dentry_operations *op = dentry->d_op;
	if (op && op->d_compare)
		return !op->d_compare(dentry, &dentry->d_name, &found);
	return dentry->d_name.len == (u32)len && !memcmp(dentry->d_name.name, name, (size_t)len);
}

// The place of the record named by dentry, or false when there is none.
bool find_entry(struct inode *dir, struct dentry *dentry, unsigned long *block, unsigned long *offset, char *names,
		u8 *tmp)
{
	struct isofs_mount_info *sbi = ISOFS_SB(dir->i_sb);
	struct isofs_dir_cursor c = {dir, 0, nullptr, tmp, 0, 0};
	bool in_sections = false, found = false;
	unsigned long first_block = 0, first_offset = 0;
	const u8 *de;
	while (isofs_dir_next(&c, &de) > 0) {
		u8 flags = iso_rec_flags(sbi, de);
		// A file in several sections has one record per section, all but the last flagged
		// ISO_FLAG_MORE_SECTIONS. The place is taken from the first and the name is tested on the
		// last, so records A, B, C of one file give A's place.
		if (!in_sections) {
			first_block = c.rec_block;
			first_offset = c.rec_offset;
			// A directory is identified by the start of its own data, offset 0, instead of by this
			// record in its parent.
			if (flags & ISO_FLAG_DIRECTORY) {
				first_block = isonum_733(de + ISO_REC_EXTENT) + de[ISO_REC_EXT_ATTR];
				first_offset = 0;
			}
		}
		// Must be updated before the hidden-entry test, or a skipped record would leave the
		// section state stale.
		in_sections = flags & ISO_FLAG_MORE_SECTIONS;
		if (in_sections || !isofs_entry_shown(sbi, de))
			continue;
		if (record_matches(dentry, de, names, dir)) {
			*block = first_block;
			*offset = first_offset;
			found = true;
			break;
		}
	}
	isofs_dir_done(&c);
	return found;
}

struct dentry *isofs_iop_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	struct isofs_mount_info *sbi = ISOFS_SB(dir->i_sb);
	// Set before the search, because record_matches compares through dentry->d_op.
	dentry->d_op = dir->i_sb->s_root->d_op;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	(void)sbi;
	lock_kernel();
	unsigned long block, offset;
	struct inode *inode = nullptr;
	// One page serves both buffers: the first 1024 bytes take the shown name, the rest is the
	// directory cursor's scratch space.
	if (find_entry(dir, dentry, &block, &offset, page, (u8 *)page + 1024)) {
		inode = isofs_inode_at(dir->i_sb, block, offset);
		if (IS_ERR(inode)) {
			unlock_kernel();
			free_page((unsigned long)page);
			return (struct dentry *)inode;
		}
	}
	unlock_kernel();
	free_page((unsigned long)page);
	// A name that was not found is no error here: inode is still null and is passed on as such.
	return d_splice_alias(inode, dentry);
}

} // namespace

// Indexed by isofs_fill_super: add 2 for Joliet and 1 for relaxed checking, so the order of the
// rows matters.
const struct dentry_operations isofs_dentry_ops[4] = {
	{.d_hash = isofs_dop_hash, .d_compare = isofs_dop_compare},
	{.d_hash = isofs_dop_hash_nocase, .d_compare = isofs_dop_compare_nocase},
	{.d_hash = isofs_dop_hash_joliet, .d_compare = isofs_dop_compare_joliet},
	{.d_hash = isofs_dop_hash_joliet_nocase, .d_compare = isofs_dop_compare_joliet_nocase},
};

const struct inode_operations isofs_dir_inode_operations = {
	.lookup = isofs_iop_lookup,
};

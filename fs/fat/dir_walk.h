#pragma once
// The directory walk the FAT files share.
#include <quarn/fat_fs.h>

// A walk over a directory's entries; the long name of the entry under it.
struct long_name_walk {
	loff_t pos; // byte position past the entry under the walk
	struct buffer_head *bh;
	struct msdos_dir_entry *de;
	u16 *unicode; // PATH_MAX bytes, allocated on first use
	int long_slots;
};

// Results of fat_assemble_long_name besides 0 and errors.
enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME = 2, PARSE_EOF = 3 };

EXTERN_C_BEGIN
loff_t fat_make_i_pos(struct super_block *sb, struct buffer_head *bh, struct msdos_dir_entry *de);
// The entry at *pos with *pos moved past it: 0, or -1 at the end.
int fat_next_dirent(struct inode *dir, loff_t *pos, struct buffer_head **bh, struct msdos_dir_entry **de);
int fat_next_short_dirent(struct inode *dir, loff_t *pos, struct buffer_head **bh, struct msdos_dir_entry **de);
int fat_assemble_long_name(struct inode *dir, struct long_name_walk *w);
int fat_wide_to_user_bytes(struct super_block *sb, unsigned char *out, const u16 *uni, int room);
EXTERN_C_END

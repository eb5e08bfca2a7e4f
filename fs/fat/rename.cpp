// The second half of a rename that msdos and vfat share: once the new
// entry exists (or the inode it replaces is detached), the moved inode
// goes to it, a moved directory's ".." follows, the old entry goes; a
// failure on the way puts everything back.
#include <quarn/buffer_head.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/fs.h>
#include <quarn/time.h>
#include <quarn/writeback.h>

namespace {

// Moves an inode from its old directory entry to a new one and undoes the move if a step fails.
// The caller fills a fat_rename with both positions, the inodes and the ".." entry;
// fat_rename_move works through it and hands the same structure to fat_rename_rollback on an
// error. The sync flags tested here decide whether changes are written at once, so that write
// errors can still stop the rename, or are only marked dirty.
bool dir_sync(struct inode *dir) { return dir->i_sb->s_flags & (MS_DIRSYNC | MS_SYNCHRONOUS); }

// A ".." entry that points to the root holds cluster 0, even where the root has a real cluster
// number.
int dotdot_cluster(struct inode *dir) { return dir->i_ino == FAT_ROOT_INO ? 0 : FAT_I(dir)->dirent_first_cluster; }

} // namespace

extern "C" int fat_sync_or_dirty(struct inode *inode)
{
	if (dir_sync(inode))
		return fat_sync_inode(inode);
	mark_inode_dirty(inode);
	return 0;
}
EXPORT_SYMBOL(fat_sync_or_dirty);

extern "C" void fat_rename_rollback(struct fat_rename *r, bool dotdot_changed)
{
	struct fat_sb_info *sbi = FAT_SB(r->old_dir->i_sb);
	int corrupt = 0;
	if (dotdot_changed) {
		fat_set_dirent_cluster(sbi, r->dotdot_de, dotdot_cluster(r->old_dir));
		mark_buffer_dirty(r->dotdot_bh);
		// Error codes are negative, so OR-ing them together keeps corrupt below 0 once a step has
		// failed.
		corrupt |= sync_dirty_buffer(r->dotdot_bh);
	}
	fat_detach(r->old_inode);
	fat_attach(r->old_inode, r->old_sinfo.i_pos);
	if (r->old_attrs >= 0)
		FAT_I(r->old_inode)->dos_attrs = r->old_attrs;
	if (r->new_inode) {
		fat_attach(r->new_inode, r->new_i_pos);
		if (corrupt)
			corrupt |= fat_sync_inode(r->new_inode);
	} else {
		corrupt |= fat_remove_entries(r->new_dir, &r->sinfo);
		r->sinfo.bh = nullptr;
	}
	if (corrupt < 0)
		fat_fs_panic(r->new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", r->who,
			     (long long)r->sinfo.i_pos);
}
EXPORT_SYMBOL(fat_rename_rollback);

extern "C" int fat_rename_move(struct fat_rename *r, int hidden, struct timespec *ts)
{
	struct fat_sb_info *sbi = FAT_SB(r->old_dir->i_sb);
	r->new_dir->i_version++;
	fat_detach(r->old_inode);
	fat_attach(r->old_inode, r->new_i_pos);
	// A negative hidden leaves the attribute as it is.
	if (hidden > 0)
		FAT_I(r->old_inode)->dos_attrs |= ATTR_HIDDEN;
	else if (!hidden)
		FAT_I(r->old_inode)->dos_attrs &= ~ATTR_HIDDEN;
	if (int err = fat_sync_or_dirty(r->old_inode)) {
		fat_rename_rollback(r, false);
		return err;
	}
	if (r->update_dotdot) {
		fat_set_dirent_cluster(sbi, r->dotdot_de, dotdot_cluster(r->new_dir));
		mark_buffer_dirty(r->dotdot_bh);
		if (dir_sync(r->old_inode))
			if (int err = sync_dirty_buffer(r->dotdot_bh)) {
				// The link counts have not changed yet, so this path has none to restore.
				fat_rename_rollback(r, true);
				return err;
			}
		r->old_dir->i_nlink--;
		// A replaced directory's own ".." was already counted in new_dir, so the count rises only
		// when nothing is replaced.
		if (!r->new_inode)
			r->new_dir->i_nlink++;
	}
	int err = fat_remove_entries(r->old_dir, &r->old_sinfo);
	r->old_sinfo.bh = nullptr;
	if (err) {
		// The links moved with ".." and go back with it.
		if (r->update_dotdot) {
			r->old_dir->i_nlink++;
			if (!r->new_inode)
				r->new_dir->i_nlink--;
		}
		fat_rename_rollback(r, r->update_dotdot);
		return err;
	}
	r->old_dir->i_version++;
	r->old_dir->i_ctime = r->old_dir->i_mtime = *ts;
	(void)fat_sync_or_dirty(r->old_dir);
	if (r->new_inode) {
		// A directory loses both its entry and its own ".", a file just its entry. The count stops
		// at 0 instead of wrapping around.
		unsigned drop = r->is_dir ? 2 : 1;
		r->new_inode->i_nlink = r->new_inode->i_nlink > drop ? r->new_inode->i_nlink - drop : 0;
		r->new_inode->i_ctime = *ts;
	}
	return 0;
}
EXPORT_SYMBOL(fat_rename_move);

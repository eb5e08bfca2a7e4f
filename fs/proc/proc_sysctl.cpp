// /proc/sys: the registered sysctl tables as a tree. Nothing is copied:
// inodes are made at look-up from the live rows and keep a reference to
// their header, so a table can go at any time; its files then fail and
// its dentries leave the cache.
#include <quarn/proc_fs.h>
#include <quarn/bug.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/libfs.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include "internal.h"

namespace {
// Declared ahead because the inode and dentry code below needs the tables, while their definitions
// at the end need the functions.
extern const struct dentry_operations proc_sys_dentry_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
} // namespace

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
					 struct ctl_table *table)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	// This reference lasts as long as the inode and is separate from the short use that
	// grab_header takes around each operation. It is taken only after new_inode succeeded, so the
	// failure path has nothing to give back.
	sysctl_head_get(head);
	struct proc_inode *ei = PROC_I(inode);
	ei->sysctl_header = head;
	ei->sysctl_entry = table;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	inode->i_flags |= INODE_PRIVATE; // the rows' own checks judge it, not the security hooks
	inode->i_mode = (unsigned short)table->mode;
	// A row with a child table is a directory, any other row a file. The type bits are added to
	// the row's permission bits, so a file row of mode 0644 gives 0100644.
	if (!table->child) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_nlink = 0; // not kept for sysctl directories
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
	}
	return inode;
}

static struct ctl_table *find_in_table(struct ctl_table *p, const struct qstr *name)
{
	// Only a row with neither number nor name ends the table; a row with just a number is skipped
	// and the search goes on.
	for (; p->ctl_name || p->procname; p++) {
		if (!p->procname)
			continue;
		size_t len = strlen(p->procname);
		// Equal lengths are required first, so "kern" does not match "kernel" and memcmp stays
		// inside both names.
		if (len == name->len && !memcmp(p->procname, name->name, len))
			return p;
	}
	return nullptr;
}

// The root directory has no header of its own: it shows the first one.
static struct ctl_table_header *grab_header(struct inode *inode)
{
	// Either way the caller holds a use of the header and must end it with sysctl_head_finish,
	// unless an error pointer came back.
	if (PROC_I(inode)->sysctl_header)
		return sysctl_head_grab(PROC_I(inode)->sysctl_header);
	return sysctl_head_next(nullptr);
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	struct ctl_table_header *head = grab_header(dir);
	if (IS_ERR(head))
		return static_cast<struct dentry *>(static_cast<void *>(head));
	struct ctl_table *table = PROC_I(dir)->sysctl_entry;
	struct dentry *err = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct ctl_table_header *h = nullptr;
	struct ctl_table *p;
	struct inode *inode;
	if (table && !table->child) {
		WARN_ON(1);
		goto out;
	}
	// The root has no row, so its search starts at the table of the header just grabbed; other
	// directories continue in their row's child table.
	table = table ? table->child : head->ctl_table;
	p = find_in_table(table, &dentry->d_name);
	if (!p) {
		// Other headers can hang rows below this same table: attached_to names the directory and
		// attached_by the rows. Each step gives up the header passed in and holds the one
		// returned, so a break leaves h held, while running off the end leaves it null.
		for (h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h)) {
			if (h->attached_to != table)
				continue;
			p = find_in_table(h->attached_by, &dentry->d_name);
			if (p)
				break;
		}
	}
	if (!p)
		goto out;
	// The inode must belong to the header that owns the row, which is h when the row was found
	// among the attached ones. It takes its own reference before the use of h ends.
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	if (h)
		sysctl_head_finish(h);
	err = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	if (!inode)
		goto out;
	err = nullptr;
	// Set before d_add, which makes the dentry visible to other look-ups that rely on these
	// operations.
	dentry->d_op = &proc_sys_dentry_operations;
	d_add(dentry, inode);
out:
	sysctl_head_finish(head);
	return err;
}

static ssize_t proc_sys_call_handler(struct file *filp, void *buf, size_t count, loff_t *ppos, int write)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error;
	// The open's check may predate a change of credentials: ask again.
	if (sysctl_perm(head->root, table, write ? PERM_WRITE : PERM_READ)) {
		error = -EPERM;
	} else if (!table->proc_handler) {
		error = -EINVAL;
	} else {
		// The handler gets the size in res and leaves there the number of bytes it dealt with. A
		// zero return therefore becomes that count: a read of 4096 bytes that yields 5 returns 5.
		size_t res = count;
		long long pos = *ppos;
		error = table->proc_handler(table, write, filp, buf, &res, &pos);
		*ppos = (loff_t)pos;
		if (!error)
			error = (ssize_t)res;
	}
	// The use of the header is held across the handler, so the row stays valid while it runs.
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
	// The shared handler takes one buffer type for both directions; with write set, the buffer is
	// the source.
	return proc_sys_call_handler(filp, const_cast<char *>(buf), count, ppos, 1);
}

// Emits one row, making its dentry as a look-up would: >0 when the
// buffer is full, 0 to go on, or a negated error.
static int proc_sys_fill_cache(struct file *filp, void *dirent, filldir_t filldir, struct ctl_table_header *head,
			       struct ctl_table *table)
{
	struct dentry *dir = filp->f_path.dentry;
	struct qstr qname;
	qname.name = reinterpret_cast<const unsigned char *>(table->procname);
	qname.len = (unsigned int)strlen(table->procname);
	qname.hash = full_name_hash(qname.name, qname.len);
	// A cached dentry is reused, so the inode number listed is the one a later look-up finds.
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		struct dentry *fresh = d_alloc(dir, &qname);
		if (!fresh)
			return -ENOMEM;
		struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
		if (!inode) {
			// The dentry was never hashed, so dropping the only reference disposes of it.
			dput(fresh);
			return -ENOMEM;
		}
		fresh->d_op = &proc_sys_dentry_operations;
		d_add(fresh, inode);
		child = fresh;
	}
	u64 ino = 1;
	unsigned int type = 0;
	if (child->d_inode) {
		ino = child->d_inode->i_ino;
		// The upper mode bits are the directory entry type: 0100644 >> 12 is 8, a regular file,
		// and 040555 >> 12 is 4, a directory.
		type = child->d_inode->i_mode >> 12;
	}
	dput(child);
	return !!filldir(dirent, table->procname, (int)qname.len, filp->f_pos, ino, type);
}

// Rows without a name still take a position, so positions stay put.
static int scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos, struct file *file,
		void *dirent, filldir_t filldir)
{
	for (; table->ctl_name || table->procname; table++, (*pos)++) {
		if (!table->procname)
			continue;
		// Already returned by an earlier call. The row is stepped over but still counted through
		// pos, which runs on across the tables of one directory.
		if ((loff_t)*pos < file->f_pos)
			continue;
		if (int res = proc_sys_fill_cache(file, dirent, filldir, head, table); res)
			return res;
		// Moved only after the row was accepted, so a full buffer makes the next call begin with
		// this same row.
		file->f_pos = (loff_t)*pos + 1;
	}
	return 0;
}

static int proc_sys_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	// Positions 0 and 1 belong to the dot entries. If the first table has three rows they take 2
	// to 4, and the first attached row is 5.
	unsigned long pos = 2;
	int ret = -EINVAL;
	if (table && !table->child) {
		WARN_ON(1);
		goto out;
	}
	table = table ? table->child : head->ctl_table;
	ret = 0;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, filp->f_pos, inode->i_ino, S_IFDIR >> 12) < 0)
			goto out;
		filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		if (filldir(dirent, "..", 2, filp->f_pos, dentry->d_parent->d_inode->i_ino, S_IFDIR >> 12) < 0)
			goto out;
		filp->f_pos++;
	}
	ret = scan(head, table, &pos, filp, dirent, filldir);
	if (ret)
		goto out;
	// The same walk as in proc_sys_lookup, so a listing shows the names that a look-up can find.
	for (struct ctl_table_header *h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h)) {
		if (h->attached_to != table)
			continue;
		ret = scan(h, h->attached_by, &pos, filp, dirent, filldir);
		if (ret) {
			// Leaving early means sysctl_head_next will not give up h, so it is done here.
			sysctl_head_finish(h);
			goto out;
		}
	}
	ret = 1;
out:
	sysctl_head_finish(head);
	return ret;
}

static int proc_sys_permission(struct inode *inode, int mask, struct nameidata *)
{
	// The root has no row to ask: reading and searching are allowed, writing is refused to
	// everyone.
	if (!PROC_I(inode)->sysctl_entry)
		return (mask & PERM_WRITE) ? -EACCES : 0;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	int error = sysctl_perm(head->root, PROC_I(inode)->sysctl_entry, mask);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	// Mode and owner come from the table's row and cannot be changed through the file; other
	// attributes take the usual checks.
	if (attr->ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID))
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = inode_setattr(inode, attr);
	return error;
}

static int proc_sys_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	generic_fillattr(inode, stat);
	if (table) {
		// A root may show a row's mode differently to each reader.
		unsigned int mode = table->mode;
		if (head->root && head->root->permissions)
			mode = (unsigned int)head->root->permissions(head->root, current->nsproxy, table);
		// The type comes from the inode and the permissions from the row: a directory at 040755
		// whose root reports 0555 shows as 040555.
		stat->mode = (unsigned short)((stat->mode & S_IFMT) | (mode & 07777));
	}
	sysctl_head_finish(head);
	return 0;
}

static int proc_sys_revalidate(struct dentry *dentry, struct nameidata *)
{
	// Nonzero means still valid. Once the header is being unregistered, the cached name is refused
	// and looked up afresh.
	return !PROC_I(dentry->d_inode)->sysctl_header->unregistering;
}

static int proc_sys_delete(struct dentry *dentry)
{
	// Nonzero makes the cache drop the dentry at its last put instead of keeping it for reuse.
	return !!PROC_I(dentry->d_inode)->sysctl_header->unregistering;
}

// Zero means a match. Equal names are not enough: the header must also be visible to the caller,
// so several dentries of one name can coexist, each for those who see its table.
static int proc_sys_compare(struct dentry *, struct qstr *qstr, struct qstr *name)
{
	if (qstr->len != name->len || memcmp(qstr->name, name->name, name->len))
		return 1;
	// The cached name is embedded in its dentry, which leads back to the inode and its header.
	struct dentry *dentry = container_of(qstr, struct dentry, d_name);
	if (!dentry->d_inode)
		return 1;
	return !sysctl_is_seen(PROC_I(dentry->d_inode)->sysctl_header);
}

namespace {

const struct file_operations proc_sys_file_operations = {
	.read = proc_sys_read,
	.write = proc_sys_write,
};

const struct file_operations proc_sys_dir_file_operations = {
	.read = generic_read_dir,
	.readdir = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

} // namespace

extern "C" void proc_sys_init(void)
{
	struct proc_dir_entry *sys = proc_mkdir("sys", nullptr);
	if (!sys) {
		printk(KERN_ERR "proc: no /proc/sys\n");
		return;
	}
	// The entry's own operations are replaced, so everything below is answered from the sysctl
	// tables instead of registered proc entries.
	sys->inode_ops = &proc_sys_dir_operations;
	sys->file_ops = &proc_sys_dir_file_operations;
	sys->link_count = 0; // not kept for sysctl directories
}

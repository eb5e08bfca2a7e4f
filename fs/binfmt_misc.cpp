// Files run through an interpreter named by a user rule: a magic byte
// string at an offset or a file-name extension. The rules live in the
// "binfmt_misc" filesystem: "status", "register" and one file per rule.
#include <quarn/binfmts.h>
#include <quarn/ctype.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

namespace {

constexpr unsigned long MISC_MAGIC_FS = 0x42494e4d;
constexpr size_t MISC_INTERP_MAX = 128;

// Rules in match order, newest first. Every walk that matches and every change takes
// misc_entries_lock; adding and removing also run under the root directory's i_mutex. An entry is
// on this list exactly while its dentry field is set.
LIST_HEAD(misc_entries);
DEFINE_RWLOCK(misc_entries_lock);
int misc_enabled = 1;
// Each registered rule holds one pin on this mount, taken in misc_add_entry and returned in
// misc_kill_entry, with misc_mnt_count as the pin count.
struct vfsmount *misc_mnt;
int misc_mnt_count;

// Unquotes "\xHH" in place; the new length, or -EINVAL for a bad escape.
int misc_unquote(char *s)
{
	// Decoding in place works because d never passes s: "\x4d" takes four characters and yields
	// one byte, 4 << 4 | 13 = 77. The result may contain NUL bytes, so its length is the returned
	// value, not strlen.
	char *start = s, *d = s;
	while (*s) {
		if (s[0] == '\\' && s[1] == 'x') {
			// A NUL fails isxdigit, so an escape cut short by the end of the string is refused
			// before anything past the terminator is read.
			if (!isxdigit(s[2]) || !isxdigit(s[3]))
				return -EINVAL;
			auto val = [](char c) { return isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
			*d++ = (char)(val(s[2]) << 4 | val(s[3]));
			s += 4;
		} else {
			*d++ = *s++;
		}
	}
	return (int)(d - start);
}

// The next field: its start, cut at the delimiter; none when missing.
char *misc_field(char **p, char del)
{
	// With *p at "js:E" and ':' as delimiter this returns "js" and leaves *p at "E". An empty
	// field comes back as an empty string, not as null, so callers that need content test for
	// both.
	char *start = *p, *end = strchr(start, del);
	if (!end)
		return nullptr;
	*end = '\0';
	*p = end + 1;
	return start;
}

// Call with misc_entries_lock held: the strings compared here are freed together with the entry.
bool misc_matches(struct misc_entry *e, struct exec_request *req)
{
	if (!test_bit(MISC_ENABLED_BIT, &e->flags))
		return false;
	if (!test_bit(MISC_MAGIC_BIT, &e->flags)) {
		// Only the last dot counts, so "a.tar.gz" is compared as "gz". If that dot is in a
		// directory name, the text after it holds a '/', which misc_parse_rule allows in no
		// extension.
		const char *dot = strrchr(req->executed_name, '.');
		return dot && !strcmp(e->magic, dot + 1);
	}
	const char *s = req->header + e->offset;
	for (int i = 0; i < e->size; i++) {
		// XOR leaves the differing bits and the mask keeps those that matter: magic 0x40 with mask
		// 0xf0 accepts 0x4a, since 0x0a & 0xf0 is 0. Without a mask every bit must agree.
		char diff = s[i] ^ e->magic[i];
		if (e->mask)
			diff &= e->mask[i];
		if (diff)
			return false;
	}
	return true;
}

// Turns the request into one for the rule's interpreter and searches the formats again. That
// search can lead back here when the interpreter itself matches a rule, so nesting_depth bounds
// the chain.
int misc_load(struct exec_request *req, struct entry_regs *regs)
{
	if (!misc_enabled || req->nesting_depth > EXEC_MAX_NESTING)
		return -ENOEXEC;
	char interp[MISC_INTERP_MAX];
	unsigned long flags = 0;
	bool found = false;
	{
		read_lock_guard<irq_mode::unchanged> g(misc_entries_lock);
		struct misc_entry *e;
		list_for_each_entry (e, &misc_entries, list)
			if (misc_matches(e, req)) {
				// Copied out under the lock, because the entry may be removed and freed as soon as
				// the lock is dropped.
				strlcpy(interp, e->interpreter, sizeof(interp));
				flags = e->flags;
				found = true;
				break;
			}
	}
	if (!found)
		return -ENOEXEC;
	int err = 0, fd = -1;
	// Each string goes in front of those already there, so the interpreter, pushed last, becomes
	// argv[0] and the file's path argv[1]. For "a.js x" and "/bin/js" the result is "/bin/js",
	// "a.js", "x"; with the preserve flag the old argv[0] stays between the last two.
	const char *names[2] = {req->executed_name, interp};
	if (!(flags & MISC_FLAG_PRESERVE_ARGV0)) {
		err = remove_arg_zero(req);
		if (err)
			return err;
	}
	if (flags & MISC_FLAG_OPEN_BINARY) {
		fd = get_unused_fd();
		if (fd < 0)
			return fd;
		// The descriptor now owns the file reference, so this branch has no fput and the error
		// path gives the file up by closing fd.
		fd_install(fd, req->file);
		if (file_permission(req->file, PERM_READ))
			req->exec_flags |= EXEC_FLAG_NODUMP;
		allow_write_access(req->file);
		req->exec_flags |= EXEC_FLAG_EXECFD;
		req->exec_fd = fd;
		req->file = nullptr;
	} else {
		allow_write_access(req->file);
		fput(req->file);
		// Null until open_exec supplies the interpreter, so a failure in between cannot lead to a
		// second release of the same reference.
		req->file = nullptr;
	}
	for (const char *name : names) {
		err = copy_strings_kernel(1, &name, req);
		if (err < 0)
			goto error;
		req->argc++;
	}
	// This points into the current stack frame, which stays alive throughout the nested search
	// below.
	req->executed_name = interp;
	{
		struct file *file = open_exec(interp);
		if (IS_ERR(file)) {
			err = (int)PTR_ERR(file);
			goto error;
		}
		req->file = file;
	}
	if (flags & MISC_FLAG_CREDENTIALS) {
		// Skipping prepare_binprm keeps the interpreter file from replacing the credentials set up
		// for the binary. The header must still be refreshed, since the next handlers match on it;
		// zeroing it first leaves no old bytes behind a short file.
		memset(req->header, 0, EXEC_HEADER_SIZE);
		err = kernel_read(req->file, 0, req->header, EXEC_HEADER_SIZE);
	} else {
		err = prepare_binprm(req);
	}
	if (err < 0)
		goto error;
	req->nesting_depth++;
	err = search_binary_handler(req, regs);
	if (err >= 0)
		return err;
error:
	if (fd >= 0)
		(void)sys_close((unsigned int)fd);
	req->exec_flags = 0;
	req->exec_fd = 0;
	return err;
}

struct binary_format misc_binfmt_record = {
	.owner = nullptr,
	.load_binary = misc_load,
};

// Removes a rule and its file; the entry goes with its inode.
void misc_kill_entry(struct misc_entry *e)
{
	struct dentry *dentry;
	{
		write_lock_guard<irq_mode::unchanged> g(misc_entries_lock);
		// A null dentry means the rule was removed already, for example by an earlier write
		// through a rule file that is still open; the call then does nothing.
		dentry = e->dentry;
		if (dentry) {
			list_del_init(&e->list);
			e->dentry = nullptr;
		}
	}
	if (dentry) {
		dentry->d_inode->i_nlink--;
		d_delete(dentry);
		// This may drop the last reference to the inode, whose clearing frees e, so e must not be
		// touched from here on.
		dput(dentry);
		simple_release_fs(&misc_mnt, &misc_mnt_count);
	}
}

// Applies a command to one rule (e) or to all of them (none).
int misc_apply(struct file *file, struct misc_entry *e, const char *buf, size_t count)
{
	// 1 disables, 2 enables and 3 removes. 0 stands for an empty write, which passes through and
	// returns its count of zero.
	int cmd = misc_parse_command(buf, count);
	if (cmd < 0)
		return cmd;
	if (cmd == 1 || cmd == 2) {
		if (e)
			cmd == 1 ? clear_bit(MISC_ENABLED_BIT, &e->flags) : set_bit(MISC_ENABLED_BIT, &e->flags);
		else
			misc_enabled = cmd == 2;
	} else if (cmd == 3) {
		struct inode *root = file->f_path.dentry->d_sb->s_root->d_inode;
		mutex_lock(&root->i_mutex);
		if (e) {
			misc_kill_entry(e);
		} else {
			// Ends because each listed entry has a dentry, so each call unlinks one, while the
			// root's i_mutex keeps new rules out.
			while (!list_empty(&misc_entries))
				misc_kill_entry(list_first_entry(&misc_entries, struct misc_entry, list));
		}
		mutex_unlock(&root->i_mutex);
	}
	return (int)count;
}

ssize_t misc_entry_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *e = (struct misc_entry *)file_inode(file)->i_private;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	int n = snprintf(page, PAGE_SIZE, "%s\ninterpreter %s\nflags: %s%s%s\n",
			 test_bit(MISC_ENABLED_BIT, &e->flags) ? "enabled" : "disabled", e->interpreter,
			 (e->flags & MISC_FLAG_PRESERVE_ARGV0) ? "P" : "", (e->flags & MISC_FLAG_OPEN_BINARY) ? "O" : "",
			 (e->flags & MISC_FLAG_CREDENTIALS) ? "C" : "");
	if (test_bit(MISC_MAGIC_BIT, &e->flags)) {
		n += snprintf(page + n, PAGE_SIZE - n, "offset %i\nmagic ", e->offset);
		// Prints the decoded bytes, not the text the user wrote. The unsigned cast stops sign
		// extension, which would print 0x90 as ffffff90.
		for (int i = 0; i < e->size; i++)
			n += snprintf(page + n, PAGE_SIZE - n, "%02x", (unsigned char)e->magic[i]);
		if (e->mask) {
			n += snprintf(page + n, PAGE_SIZE - n, "\nmask ");
			for (int i = 0; i < e->size; i++)
				n += snprintf(page + n, PAGE_SIZE - n, "%02x", (unsigned char)e->mask[i]);
		}
		n += snprintf(page + n, PAGE_SIZE - n, "\n");
	} else {
		n += snprintf(page + n, PAGE_SIZE - n, "extension .%s\n", e->magic);
	}
	ssize_t res = simple_read_from_buffer(buf, count, ppos, page, n);
	kfree(page);
	return res;
}

ssize_t misc_entry_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return misc_apply(file, (struct misc_entry *)file_inode(file)->i_private, buf, count);
}

const struct file_operations misc_entry_operations = {
	.read = misc_entry_read,
	.write = misc_entry_write,
};

// On success the entry belongs to its inode and the reference from the lookup stays in e->dentry
// until misc_kill_entry drops it. On failure the caller still owns e.
int misc_add_entry(struct super_block *sb, struct misc_entry *e)
{
	struct dentry *root = sb->s_root;
	mutex_lock(&root->d_inode->i_mutex);
	struct dentry *dentry = lookup_one_len(e->name, root, (int)strlen(e->name));
	int err = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out;
	err = -EEXIST;
	// The name is taken, by another rule or by "status" or "register".
	if (dentry->d_inode)
		goto out_dput;
	{
		struct inode *inode = new_inode(sb);
		err = -ENOMEM;
		if (!inode)
			goto out_dput;
		inode->i_mode = S_IFREG | 0644;
		inode->i_uid = inode->i_gid = 0;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
		err = simple_pin_fs(sb->s_type, &misc_mnt, &misc_mnt_count);
		if (err) {
			iput(inode);
			goto out_dput;
		}
		// Set only after the last step that can fail: clearing an inode frees its i_private, so
		// setting it earlier would free e in iput and again in the caller.
		inode->i_private = e;
		inode->i_fop = &misc_entry_operations;
		d_instantiate(dentry, inode);
		write_lock_guard<irq_mode::unchanged> g(misc_entries_lock);
		e->dentry = dentry;
		list_add(&e->list, &misc_entries);
	}
	mutex_unlock(&root->d_inode->i_mutex);
	return 0;
out_dput:
	dput(dentry);
out:
	mutex_unlock(&root->d_inode->i_mutex);
	return err;
}

ssize_t misc_register_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (count < MISC_RULE_MIN || count > MISC_RULE_MAX)
		return -EINVAL;
	// One block holds the entry and its text, and the entry's strings point into that text, so a
	// single kfree releases everything. The extra 9 bytes take the eight delimiters and the NUL
	// that misc_parse_rule appends.
	auto *e = (struct misc_entry *)kmalloc(sizeof(struct misc_entry) + count + 9, GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	memset(e, 0, sizeof(*e));
	char *text = (char *)(e + 1);
	if (copy_from(text, user_in<char>(buf), count)) {
		kfree(e);
		return -EFAULT;
	}
	int err = misc_parse_rule(e, text, count);
	if (!err && misc_add_entry(file->f_path.dentry->d_sb, e))
		err = -EINVAL;
	if (err) {
		kfree(e);
		return err;
	}
	return (ssize_t)count;
}

const struct file_operations misc_register_operations = {
	.write = misc_register_write,
};

ssize_t misc_status_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	const char *s = misc_enabled ? "enabled" : "disabled";
	return simple_read_from_buffer(buf, count, ppos, s, strlen(s));
}

ssize_t misc_status_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return misc_apply(file, nullptr, buf, count);
}

const struct file_operations misc_status_operations = {
	.read = misc_status_read,
	.write = misc_status_write,
};

// Registered rules are freed here and nowhere else, so an open rule file keeps its entry valid
// after the rule is removed.
void misc_clear_inode(struct inode *inode) { kfree(inode->i_private); }

const struct super_operations misc_super_operations = {
	.statfs = simple_statfs,
	.clear_inode = misc_clear_inode,
};

int misc_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct simple_tree_entry files[] = {
		{nullptr, nullptr, 0},
		{nullptr, nullptr, 0},
		{"status", &misc_status_operations, S_IFREG | 0644},
		{"register", &misc_register_operations, S_IFREG | 0200},
		{"", nullptr, 0},
	};
	int err = simple_fill_super(sb, MISC_MAGIC_FS, files);
	if (!err)
		sb->s_op = &misc_super_operations;
	return err;
}

int misc_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_single(type, flags, data, misc_fill_super, mnt);
}

struct file_system_type misc_fs_type = {
	.name = "binfmt_misc",
	.get_sb = misc_get_sb,
	.kill_sb = kill_litter_super,
};

int init_misc_binfmt(void)
{
	int err = register_filesystem(&misc_fs_type);
	if (err)
		return err;
	err = register_binfmt(&misc_binfmt_record);
	if (err)
		(void)unregister_filesystem(&misc_fs_type);
	return err;
}
fs_initcall(init_misc_binfmt);

} // namespace

EXTERN_C_BEGIN
int misc_parse_rule(struct misc_entry *e, char *text, size_t count)
{
	// Traced for ":js:E::js::/bin/js:" (19 characters): the delimiter is ':', the name "js", the
	// type 'E', the offset empty, the extension "js", the mask empty and the interpreter
	// "/bin/js". That leaves p at text + 19, the exact end.
	char *p = text;
	char del = *p++;
	// The padding lets the field scans stop within the buffer when trailing fields are missing. A
	// rule that uses up a padding delimiter ends beyond text + count and fails the final test.
	memset(text + count, del, 8);
	text[count + 8] = '\0';
	e->name = misc_field(&p, del);
	if (!e->name || !e->name[0] || !strcmp(e->name, ".") || !strcmp(e->name, "..") || strchr(e->name, '/'))
		return -EINVAL;
	switch (*p++) {
	case 'E':
		e->flags = 1ul << MISC_ENABLED_BIT;
		break;
	case 'M':
		e->flags = 1ul << MISC_ENABLED_BIT | 1ul << MISC_MAGIC_BIT;
		break;
	default:
		return -EINVAL;
	}
	if (*p++ != del)
		return -EINVAL;
	char *offset = misc_field(&p, del);
	if (!offset)
		return -EINVAL;
	if (e->flags & (1ul << MISC_MAGIC_BIT)) {
		unsigned long value = 0;
		for (char *d = offset; *d; d++) {
			// Testing before the multiplication keeps value from overflowing on long digit
			// strings. "128" passes the loop and is refused just after it; an empty offset gives
			// 0.
			if (!isdigit(*d) || value > 127)
				return -EINVAL;
			value = value * 10 + (unsigned long)(*d - '0');
		}
		if (value > 127)
			return -EINVAL;
		e->offset = (int)value;
		e->magic = misc_field(&p, del);
		e->mask = misc_field(&p, del);
		if (!e->magic || !e->mask || !e->magic[0])
			return -EINVAL;
		e->size = misc_unquote(e->magic);
		if (e->size <= 0)
			return -EINVAL;
		// An empty mask becomes null, which misc_matches takes as an exact comparison. Any other
		// mask must decode to as many bytes as the magic, since both are indexed by the same
		// counter.
		if (!e->mask[0]) {
			e->mask = nullptr;
		} else if (misc_unquote(e->mask) != e->size) {
			return -EINVAL;
		}
		// Keeps offset + size within the header, which misc_matches relies on as it does no bounds
		// check of its own.
		if (e->size > EXEC_HEADER_SIZE - e->offset)
			return -EINVAL;
	} else {
		e->magic = misc_field(&p, del);
		// The mask field must be present even for an extension rule, but its content is ignored,
		// as is the offset's.
		if (!e->magic || !e->magic[0] || strchr(e->magic, '/') || !misc_field(&p, del))
			return -EINVAL;
	}
	e->interpreter = misc_field(&p, del);
	if (!e->interpreter || !e->interpreter[0])
		return -EINVAL;
	for (;; p++) {
		if (*p == 'P')
			e->flags |= MISC_FLAG_PRESERVE_ARGV0;
		else if (*p == 'O')
			e->flags |= MISC_FLAG_OPEN_BINARY;
		else if (*p == 'C')
			e->flags |= MISC_FLAG_CREDENTIALS | MISC_FLAG_OPEN_BINARY;
		else
			break;
	}
	if (*p == '\n')
		p++;
	return p == text + count ? 0 : -EINVAL;
}

int misc_parse_command(const char *buffer, size_t count)
{
	char s[4];
	if (!count)
		return 0;
	if (count > 3)
		return -EINVAL;
	if (copy_from(s, user_in<char>(buffer), count))
		return -EFAULT;
	// Accepts both "1" and "1\n". A lone newline leaves count at 0, matches none of the commands
	// and ends in -EINVAL.
	if (s[count - 1] == '\n')
		count--;
	if (count == 1 && s[0] == '0')
		return 1;
	if (count == 1 && s[0] == '1')
		return 2;
	if (count == 2 && s[0] == '-' && s[1] == '1')
		return 3;
	return -EINVAL;
}
EXTERN_C_END

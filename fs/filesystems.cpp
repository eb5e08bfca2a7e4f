// The registry of filesystem types: a list in registration order, found
// by name, with the module of a type held while it is in use.
#include <quarn/fs.h>
#include <quarn/super.h>
#include <asm/page.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

static struct file_system_type *fs_type_list;
static DEFINE_RWLOCK(fs_type_list_lock);

// The link that points at the type of that name, or the empty last link.
static struct file_system_type **fs_type_find_slot(const char *name, size_t len)
{
	struct file_system_type **p;
	for (p = &fs_type_list; *p; p = &(*p)->next)
		if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
			break;
	return p;
}

extern "C" int register_filesystem(struct file_system_type *fs)
{
	// A point separates a type from its subtype, so no name may hold one.
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	INIT_LIST_HEAD(&fs->fs_supers);
	write_lock(&fs_type_list_lock);
	struct file_system_type **p = fs_type_find_slot(fs->name, strlen(fs->name));
	int res = *p ? -EBUSY : 0;
	if (!res)
		*p = fs;
	write_unlock(&fs_type_list_lock);
	return res;
}

extern "C" int unregister_filesystem(struct file_system_type *fs)
{
	write_lock(&fs_type_list_lock);
	for (struct file_system_type **p = &fs_type_list; *p; p = &(*p)->next) {
		if (*p == fs) {
			*p = fs->next;
			fs->next = nullptr;
			write_unlock(&fs_type_list_lock);
			return 0;
		}
	}
	write_unlock(&fs_type_list_lock);
	return -EINVAL;
}

static struct file_system_type *fs_type_lookup(const char *name, size_t len)
{
	read_lock(&fs_type_list_lock);
	struct file_system_type *fs = *fs_type_find_slot(name, len);
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	read_unlock(&fs_type_list_lock);
	return fs;
}

extern "C" struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	size_t len = dot ? (size_t)(dot - name) : strlen(name);
	struct file_system_type *fs = fs_type_lookup(name, len);
	if (!fs && request_module("%.*s", (int)len, name) == 0)
		fs = fs_type_lookup(name, len);
	if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		fs_type_put(fs);
		fs = nullptr;
	}
	return fs;
}

extern "C" void fs_type_put(struct file_system_type *fs) { module_put(fs->owner); }

extern "C" int filesystem_list_format(char *page)
{
	int len = 0;
	read_lock(&fs_type_list_lock);
	for (struct file_system_type *fs = fs_type_list; fs && len < FS_LIST_TEXT_CUT; fs = fs->next) {
		// A line may run past the cut but never past the page.
		len += scnprintf(page + len, PAGE_SIZE - len, "%s\t%s\n",
				 (fs->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", fs->name);
	}
	read_unlock(&fs_type_list_lock);
	return len;
}

extern "C" int proc_filesystems_read(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	int len = filesystem_list_format(page);
	if (off >= len) {
		*eof = 1;
		return 0;
	}
	*start = page + off;
	len -= (int)off;
	if (len <= count)
		*eof = 1;
	else
		len = count;
	return len;
}

// sysfs(2) option 1: the position of a named type.
static long fs_index(const char *uname)
{
	char *name = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	long err = strncpy_from_user(name, uname, PATH_MAX);
	if (err >= PATH_MAX)
		err = -ENAMETOOLONG;
	if (err >= 0) {
		err = -EINVAL;
		read_lock(&fs_type_list_lock);
		int index = 0;
		for (struct file_system_type *fs = fs_type_list; fs; fs = fs->next, index++) {
			if (strcmp(fs->name, name) == 0) {
				err = index;
				break;
			}
		}
		read_unlock(&fs_type_list_lock);
	}
	kfree(name);
	return err;
}

// sysfs(2) option 2: the name of the type at an index.
static long fs_name(unsigned int index, char *buf)
{
	read_lock(&fs_type_list_lock);
	struct file_system_type *fs = fs_type_list;
	for (; fs && index; fs = fs->next, index--)
		;
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	read_unlock(&fs_type_list_lock);
	if (!fs)
		return -EINVAL;
	long err = copy_to(user_out<char>(buf), fs->name, strlen(fs->name) + 1);
	fs_type_put(fs);
	return err;
}

static long fs_maxindex(void)
{
	long index = 0;
	read_lock(&fs_type_list_lock);
	for (struct file_system_type *fs = fs_type_list; fs; fs = fs->next)
		index++;
	read_unlock(&fs_type_list_lock);
	return index;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index((const char *)arg1);
	case 2:
		return fs_name((unsigned int)arg1, (char *)arg2);
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}

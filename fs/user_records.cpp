// The records stat and getdents write for user programs, byte for byte:
// built in kernel memory, or written one field at a time into the
// caller's buffer.
#include <quarn/dirent.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

namespace {

// As bytes: a field of a record may sit at any alignment.
template <typename T> bool put_field(user_out<char> rec, unsigned long offset, T v)
{
	return !copy_to(rec.at(offset), (const char *)&v, sizeof(v));
}

// The record's header and name; the two layouts differ only in where
// the type goes and in the provisional next-entry offset.
template <typename Record, bool type_last>
int fill_one(void *__buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	auto *buf = static_cast<struct getdents_callback *>(__buf);
	unsigned int reclen = dirent_reclen(namelen);
	buf->error = -EINVAL; // the buffer is too small for this entry
	if ((int)reclen > buf->count)
		return -EINVAL;
	if (!buf->previous.is_null() && !put_field<s64>(buf->previous, __builtin_offsetof(Record, d_off), offset))
		goto efault;
	{
		const user_out<char> rec = buf->current_dir;
		const unsigned long name_at = __builtin_offsetof(Record, d_name);
		// A short record is built here (its padding zero) and goes out
		// in one copy, or two around the old layout's offset, which the
		// next entry or the call sets.
		alignas(8) char small[128];
		if (reclen <= sizeof(small)) {
			const unsigned long off_at = __builtin_offsetof(Record, d_off), rest = off_at + sizeof(u64);
			memset(small, 0, reclen);
			memcpy(small + __builtin_offsetof(Record, d_ino), &ino, sizeof(u64));
			const u16 len16 = (u16)reclen;
			memcpy(small + __builtin_offsetof(Record, d_reclen), &len16, sizeof(len16));
			memcpy(small + name_at, name, (size_t)namelen);
			small[type_last ? reclen - 1 : name_at - 1] = (char)d_type;
			if (type_last ? copy_to(rec, small, off_at) || copy_to(rec.at(rest), small + rest, reclen - rest)
				      : copy_to(rec, small, reclen))
				goto efault;
		} else if (!put_field<u64>(rec, __builtin_offsetof(Record, d_ino), ino) ||
		    (!type_last && !put_field<s64>(rec, __builtin_offsetof(Record, d_off), 0)) ||
		    !put_field<u16>(rec, __builtin_offsetof(Record, d_reclen), (u16)reclen) ||
		    copy_to(rec.at(name_at), name, (unsigned long)namelen) ||
		    !put_field<char>(rec, name_at + (unsigned long)namelen, 0) ||
		    !put_field<u8>(rec, type_last ? reclen - 1 : name_at - 1, (u8)d_type))
			goto efault;
		buf->previous = rec;
		buf->current_dir = rec.at(reclen);
		buf->count -= (int)reclen;
		return 0;
	}
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

} // namespace

EXTERN_C_BEGIN

void stat_fill_new(const struct kstat *stat, struct stat *out)
{
	memset(out, 0, sizeof(*out));
	out->st_dev = new_encode_dev(stat->dev);
	out->st_ino = stat->ino;
	out->st_nlink = stat->nlink;
	out->st_mode = stat->mode;
	out->st_uid = stat->uid;
	out->st_gid = stat->gid;
	out->st_rdev = new_encode_dev(stat->rdev);
	out->st_size = stat->size;
	out->st_blksize = (s64)stat->blksize;
	out->st_blocks = (s64)stat->blocks;
	out->st_atime = (u64)stat->atime.tv_sec;
	out->st_atime_nsec = (u64)stat->atime.tv_nsec;
	out->st_mtime = (u64)stat->mtime.tv_sec;
	out->st_mtime_nsec = (u64)stat->mtime.tv_nsec;
	out->st_ctime = (u64)stat->ctime.tv_sec;
	out->st_ctime_nsec = (u64)stat->ctime.tv_nsec;
}

int stat_fill_old(const struct kstat *stat, struct old_stat *out)
{
	memset(out, 0, sizeof(*out));
	out->st_dev = old_encode_dev(stat->dev);
	out->st_ino = (u16)stat->ino;
	if (out->st_ino != stat->ino)
		return -EOVERFLOW;
	out->st_mode = stat->mode;
	out->st_nlink = (u16)stat->nlink;
	if (out->st_nlink != stat->nlink)
		return -EOVERFLOW;
	out->st_uid = high2lowuid(stat->uid);
	out->st_gid = high2lowgid(stat->gid);
	out->st_rdev = old_encode_dev(stat->rdev);
	out->st_size = (u32)stat->size;
	out->st_atime = (u32)stat->atime.tv_sec;
	out->st_mtime = (u32)stat->mtime.tv_sec;
	out->st_ctime = (u32)stat->ctime.tv_sec;
	return 0;
}

int stat_copy_new(const struct kstat *stat, user_out<struct stat> statbuf)
{
	struct stat tmp;
	stat_fill_new(stat, &tmp);
	return copy_to(statbuf, &tmp);
}

// Old binaries are told to be rebuilt a few times per boot, not on every
// call they make.
static int old_stat_warnings = 5;

int stat_copy_old(const struct kstat *stat, user_out<struct old_stat> statbuf)
{
	if (old_stat_warnings > 0) {
		old_stat_warnings--;
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	struct old_stat tmp;
	if (int err = stat_fill_old(stat, &tmp); err)
		return err;
	return copy_to(statbuf, &tmp);
}

int filldir(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	return fill_one<struct dirent, true>(buf, name, namelen, offset, ino, d_type);
}

int filldir64(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	return fill_one<struct dirent64, false>(buf, name, namelen, offset, ino, d_type);
}

EXTERN_C_END

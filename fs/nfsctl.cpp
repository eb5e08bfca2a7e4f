// The file-server control call: each command's record goes to a
// transaction file of an internal "nfsd" mount, and the two handle
// commands read their answer back from it. While no filesystem of that
// name is registered the mount fails with -ENODEV, which the call returns.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/nfsctl.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/thread_info.h>

namespace {

struct nfsctl_command {
	const char *file;
	unsigned long arg_bytes, res_bytes;
};

// By command number; 5 and 6 have no file.
const struct nfsctl_command nfsctl_commands[] = {
	{".svc", sizeof(struct nfsctl_svc), 0},
	{".add", sizeof(struct nfsctl_client), 0},
	{".del", sizeof(struct nfsctl_client), 0},
	{".export", sizeof(struct nfsctl_export), 0},
	{".unexport", sizeof(struct nfsctl_export), 0},
	{nullptr, 0, 0},
	{nullptr, 0, 0},
	{".getfd", sizeof(struct nfsctl_fdparm), 32},
	{".getfs", sizeof(struct nfsctl_fdparm), sizeof(union nfsctl_res)},
};
static_assert(sizeof(nfsctl_commands) / sizeof(nfsctl_commands[0]) == NFSCTL_GETFS + 1);

// The record written and the answer read: kernel buffers only, so the
// transfer runs under the kernel's address limit.
long nfsctl_transaction(struct vfsmount *mnt, const struct nfsctl_command *c, const void *arg, void *res)
{
	struct dentry *dir = mnt->mnt_root;
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = lookup_one_len(c->file, dir, (int)strlen(c->file));
	mutex_unlock(&dir->d_inode->i_mutex);
	if (IS_ERR(d))
		return PTR_ERR(d);
	if (!d->d_inode) {
		dput(d);
		return -ENOENT;
	}
	struct file *f = dentry_open(d, mntget(mnt), O_RDWR);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long ret;
	{
		kernel_limit_guard kernel_records;
		loff_t pos = 0;
		ret = vfs_write(f, (const char *)arg, c->arg_bytes, &pos);
		if (ret >= 0 && c->res_bytes) {
			pos = 0;
			ret = vfs_read(f, (char *)res, c->res_bytes, &pos);
		}
	}
	(void)filp_close(f, nullptr);
	return ret < 0 ? ret : 0;
}

} // namespace

EXTERN_C_BEGIN

long nfsservctl_records(int cmd, const struct nfsctl_arg *arg, union nfsctl_res *res)
{
	if (arg->ca_version != NFSCTL_VERSION)
		return -EINVAL;
	if (cmd < 0 || cmd >= (int)(sizeof(nfsctl_commands) / sizeof(nfsctl_commands[0])) || !nfsctl_commands[cmd].file)
		return -EINVAL;
	struct vfsmount *mnt = do_kern_mount("nfsd", 0, "nfsd", nullptr);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	long ret = nfsctl_transaction(mnt, &nfsctl_commands[cmd], &arg->u, res);
	mntput(mnt);
	return ret;
}

long sys_nfsservctl(int cmd, user_in<struct nfsctl_arg> arg, user_out<void> res)
{
	auto *karg = (struct nfsctl_arg *)kzalloc(sizeof(struct nfsctl_arg), GFP_KERNEL);
	auto *kres = (union nfsctl_res *)kzalloc(sizeof(union nfsctl_res), GFP_KERNEL);
	long ret = -ENOMEM;
	if (karg && kres) {
		ret = copy_from(karg, arg);
		if (!ret)
			ret = nfsservctl_records(cmd, karg, kres);
		if (!ret && (cmd == NFSCTL_GETFD || cmd == NFSCTL_GETFS))
			ret = copy_to(res.as<char>(), (const char *)kres, nfsctl_commands[cmd].res_bytes);
	}
	kfree(karg);
	kfree(kres);
	return ret;
}

EXTERN_C_END

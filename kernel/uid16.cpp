// The 16-bit identity calls of 32-bit programs: ids converted on the way
// in and out of the native bodies, which do all the checking.
#include <quarn/identity.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/user_ptr.h>

extern "C" {

// Serves the 16-bit calls in two ways. Calls that change ids widen each argument and return the
// native body's result untouched, errors included. Calls that read ids use no native body: they
// take the fields of the current task and narrow them.
long sys_chown16(user_in<char> filename, old_uid_t user, old_gid_t group)
{
	// Plain widening would turn 0xffff into 65535, not the 32-bit -1 that tells chown to leave an
	// id alone, hence the helpers.
	return sys_chown(filename, low2highuid(user), low2highgid(group));
}
long sys_lchown16(user_in<char> filename, old_uid_t user, old_gid_t group)
{
	return sys_lchown(filename, low2highuid(user), low2highgid(group));
}
long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group)
{
	return sys_fchown(fd, low2highuid(user), low2highgid(group));
}

long sys_setuid16(old_uid_t uid) { return sys_setuid(low2highuid(uid)); }
long sys_setgid16(old_gid_t gid) { return sys_setgid(low2highgid(gid)); }
// Here too -1 in either argument means keep that id, so each one is converted separately.
long sys_setreuid16(old_uid_t ruid, old_uid_t euid) { return sys_setreuid(low2highuid(ruid), low2highuid(euid)); }
long sys_setregid16(old_gid_t rgid, old_gid_t egid) { return sys_setregid(low2highgid(rgid), low2highgid(egid)); }
long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
	return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}
long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
	return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}
long sys_getresuid16(user_out<old_uid_t> ruid, user_out<old_uid_t> euid, user_out<old_uid_t> suid)
{
	struct task_struct *p = current;
	// The caller's variables are 16 bits wide, so ids are narrowed before being stored; 32-bit
	// stores would overrun them.
	return put_id_triple(ruid, euid, suid, high2lowuid(p->uid), high2lowuid(p->euid), high2lowuid(p->suid));
}
long sys_getresgid16(user_out<old_gid_t> rgid, user_out<old_gid_t> egid, user_out<old_gid_t> sgid)
{
	struct task_struct *p = current;
	return put_id_triple(rgid, egid, sgid, high2lowgid(p->gid), high2lowgid(p->egid), high2lowgid(p->sgid));
}
long sys_setfsuid16(old_uid_t uid) { return sys_setfsuid(low2highuid(uid)); }
long sys_setfsgid16(old_gid_t gid) { return sys_setfsgid(low2highgid(gid)); }
// A bare cast would turn uid 65536 into 0, which is root, so the id goes through high2lowuid.
long sys_getuid16(void) { return high2lowuid(current->uid); }
long sys_geteuid16(void) { return high2lowuid(current->euid); }
long sys_getgid16(void) { return high2lowgid(current->gid); }
long sys_getegid16(void) { return high2lowgid(current->egid); }

} // extern "C"

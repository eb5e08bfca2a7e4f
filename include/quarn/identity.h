#pragma once
// Identities of a task: the user and group ids, the supplementary groups
// and the membership tests every permission check uses.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK 1024 // gids in one page
#define NGROUPS_MAX 65536

// Supplementary groups, shared by reference; gids sorted ascending.
struct group_info {
	int ngroups;
	atomic_t usage;
	u32 small_block[NGROUPS_SMALL];
	int nblocks;
	u32 *blocks[]; // nblocks pointers; small_block alone when ngroups <= 32
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

// 16-bit ids of 32-bit programs.
typedef u16 old_uid_t;
typedef u16 old_gid_t;

EXTERN_C_BEGIN
// What 16-bit calls report for ids that do not fit.
extern int overflowuid, overflowgid;
extern int fs_overflowuid, fs_overflowgid;

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
[[nodiscard]] int set_current_groups(struct group_info *group_info);
int groups_search(const struct group_info *group_info, u32 grp);
int in_group_p(u32 grp);
int in_egroup_p(u32 grp);

// No list stands for no groups.
static inline struct group_info *get_group_info(struct group_info *gi)
{
	if (gi)
		atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(struct group_info *gi)
{
	if (gi && atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

[[nodiscard]] long sys_getpid(void);
[[nodiscard]] long sys_gettid(void);
[[nodiscard]] long sys_getppid(void);
[[nodiscard]] long sys_getuid(void);
[[nodiscard]] long sys_geteuid(void);
[[nodiscard]] long sys_getgid(void);
[[nodiscard]] long sys_getegid(void);
[[nodiscard]] long sys_getresuid(u32 *ruid, u32 *euid, u32 *suid);
[[nodiscard]] long sys_getresgid(u32 *rgid, u32 *egid, u32 *sgid);
[[nodiscard]] long sys_setuid(u32 uid);
[[nodiscard]] long sys_setgid(u32 gid);
[[nodiscard]] long sys_setreuid(u32 ruid, u32 euid);
[[nodiscard]] long sys_setregid(u32 rgid, u32 egid);
[[nodiscard]] long sys_setresuid(u32 ruid, u32 euid, u32 suid);
[[nodiscard]] long sys_setresgid(u32 rgid, u32 egid, u32 sgid);
[[nodiscard]] long sys_setfsuid(u32 uid);
[[nodiscard]] long sys_setfsgid(u32 gid);
[[nodiscard]] long sys_getgroups(int gidsetsize, u32 *grouplist);
[[nodiscard]] long sys_setgroups(int gidsetsize, u32 *grouplist);

[[nodiscard]] long sys_setuid16(old_uid_t uid);
[[nodiscard]] long sys_setgid16(old_gid_t gid);
[[nodiscard]] long sys_setreuid16(old_uid_t ruid, old_uid_t euid);
[[nodiscard]] long sys_setregid16(old_gid_t rgid, old_gid_t egid);
[[nodiscard]] long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid);
[[nodiscard]] long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid);
[[nodiscard]] long sys_getresuid16(old_uid_t *ruid, old_uid_t *euid, old_uid_t *suid);
[[nodiscard]] long sys_getresgid16(old_gid_t *rgid, old_gid_t *egid, old_gid_t *sgid);
[[nodiscard]] long sys_setfsuid16(old_uid_t uid);
[[nodiscard]] long sys_setfsgid16(old_gid_t gid);
[[nodiscard]] long sys_getuid16(void);
[[nodiscard]] long sys_geteuid16(void);
[[nodiscard]] long sys_getgid16(void);
[[nodiscard]] long sys_getegid16(void);
[[nodiscard]] long sys_getgroups16(int gidsetsize, old_gid_t *grouplist);
[[nodiscard]] long sys_chown16(const char *filename, old_uid_t user, old_gid_t group);
[[nodiscard]] long sys_lchown16(const char *filename, old_uid_t user, old_gid_t group);
[[nodiscard]] long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group);
[[nodiscard]] long sys_setgroups16(int gidsetsize, old_gid_t *grouplist);
EXTERN_C_END

// A 16-bit id of 0xffff is -1 (leave unchanged); an id that does not fit
// 16 bits is reported as the overflow id.
static inline u32 low2highuid(old_uid_t id) { return id == (old_uid_t)-1 ? (u32)-1 : id; }
static inline u32 low2highgid(old_gid_t id) { return id == (old_gid_t)-1 ? (u32)-1 : id; }
static inline old_uid_t high2lowuid(u32 id) { return (id & ~0xffffu) ? (old_uid_t)overflowuid : (old_uid_t)id; }
static inline old_gid_t high2lowgid(u32 id) { return (id & ~0xffffu) ? (old_gid_t)overflowgid : (old_gid_t)id; }

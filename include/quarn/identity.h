#pragma once
// Identities of a task: the user and group ids, the supplementary groups
// and the membership tests every permission check uses.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>
#include <generated/syscall_handlers.h>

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

EXTERN_C_END

// A 16-bit id of 0xffff is -1 (leave unchanged); an id that does not fit
// 16 bits is reported as the overflow id.
static inline u32 low2highuid(old_uid_t id) { return id == (old_uid_t)-1 ? (u32)-1 : id; }
static inline u32 low2highgid(old_gid_t id) { return id == (old_gid_t)-1 ? (u32)-1 : id; }
static inline old_uid_t high2lowuid(u32 id) { return (id & ~0xffffu) ? (old_uid_t)overflowuid : (old_uid_t)id; }
static inline old_gid_t high2lowgid(u32 id) { return (id & ~0xffffu) ? (old_gid_t)overflowgid : (old_gid_t)id; }

// The three ids of a getres call, stored one by one: a fault leaves the
// earlier ones written, in both the native and the 16-bit forms.
template <typename T>
[[nodiscard]] long put_id_triple(user_out<T> a, user_out<T> b, user_out<T> c, T va, T vb, T vc)
{
	if (int err = copy_to(a, &va); err)
		return err;
	if (int err = copy_to(b, &vb); err)
		return err;
	return copy_to(c, &vc);
}

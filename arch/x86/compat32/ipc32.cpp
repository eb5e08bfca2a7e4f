// The 32-bit System V IPC calls: the ipc multiplexer and the translation
// between the 32-bit records (the old layout, or the 64-bit style with
// IPC_64) and the native ones, built in scratch space below the caller's
// stack pointer.
#include <asm/compat.h>
#include <quarn/compat_fs.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/ipc.h>
#include <quarn/ipc_calls.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

namespace {

// The permission part of the old layout (16 bytes) and of the 64-bit style (36).
struct ipc_perm32 {
	s32 key;
	// Ids have 16 bits here, so perm_out passes native ones through high2lowuid and high2lowgid
	// instead of plainly cutting them.
	u16 uid, gid, cuid, cgid, mode, seq;
};
struct ipc64_perm32 {
	s32 key;
	u32 uid, gid, cuid, cgid;
	u16 mode, __pad1;
	u16 seq, __pad2;
	u32 __unused1, __unused2;
};
// These records are copied whole to and from 32-bit programs, so their sizes are fixed: 4 + 6 * 2
// = 16, and 4 + 4 * 4 + 4 * 2 + 2 * 4 = 36.
static_assert(sizeof(ipc_perm32) == 16 && sizeof(ipc64_perm32) == 36);

// The old layout. The four words from sem_base to undo have no source in the native record and go
// out as zero.
struct semid_ds32 {
	struct ipc_perm32 sem_perm;
	s32 sem_otime, sem_ctime;
	u32 sem_base, sem_pending, sem_pending_last, undo;
	u16 sem_nsems, __pad;
};
struct semid64_ds32 {
	struct ipc64_perm32 sem_perm;
	s32 sem_otime;
	u32 __unused1;
	s32 sem_ctime;
	u32 __unused2;
	u32 sem_nsems;
	u32 __unused3, __unused4;
};
static_assert(sizeof(semid_ds32) == 44 && sizeof(semid64_ds32) == 64);
// 36 bytes of permissions and four words, each time with its unused partner, come first: 36 + 16 =
// 52.
static_assert(__builtin_offsetof(semid64_ds32, sem_nsems) == 52);

// The old layout, with 16-bit counts and process ids. msg_first, msg_last, msg_lcbytes and
// msg_lqbytes go out as zero.
struct msqid_ds32 {
	struct ipc_perm32 msg_perm;
	u32 msg_first, msg_last;
	s32 msg_stime, msg_rtime, msg_ctime;
	u32 msg_lcbytes, msg_lqbytes;
	u16 msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid, __pad;
};
struct msqid64_ds32 {
	struct ipc64_perm32 msg_perm;
	s32 msg_stime;
	u32 __unused1;
	s32 msg_rtime;
	u32 __unused2;
	s32 msg_ctime;
	u32 __unused3;
	u32 msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid;
	u32 __unused4, __unused5;
};
static_assert(sizeof(msqid_ds32) == 56 && sizeof(msqid64_ds32) == 88);
// Three times with their unused words end at 36 + 24 = 60; msg_cbytes and msg_qnum take 8 more,
// which gives 68.
static_assert(__builtin_offsetof(msqid64_ds32, msg_qbytes) == 68);

struct shmid_ds32 {
	struct ipc_perm32 shm_perm;
	s32 shm_segsz, shm_atime, shm_dtime, shm_ctime;
	u16 shm_cpid, shm_lpid, shm_nattch, __unused;
	u32 __unused2, __unused3;
};
struct shmid64_ds32 {
	struct ipc64_perm32 shm_perm;
	u32 shm_segsz;
	s32 shm_atime;
	u32 __unused1;
	s32 shm_dtime;
	u32 __unused2;
	s32 shm_ctime;
	u32 __unused3;
	s32 shm_cpid, shm_lpid;
	u32 shm_nattch;
	u32 __unused4, __unused5;
};
static_assert(sizeof(shmid_ds32) == 48 && sizeof(shmid64_ds32) == 84);
static_assert(__builtin_offsetof(shmid64_ds32, shm_nattch) == 72);

// Must stay the exact beginning of shminfo64_32: IPC_INFO builds the longer record and copies its
// first 20 bytes into this one.
struct shminfo32 {
	u32 shmmax, shmmin, shmmni, shmseg, shmall;
};
struct shminfo64_32 {
	u32 shmmax, shmmin, shmmni, shmseg, shmall;
	u32 __unused1, __unused2, __unused3, __unused4;
};
struct shm_info32 {
	s32 used_ids;
	u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shminfo32) == 20 && sizeof(shminfo64_32) == 36 && sizeof(shm_info32) == 24);

// What ptr leads to in a version 0 msgrcv: the buffer's address and the wanted type, packed
// together.
struct ipc_kludge32 {
	u32 msgp;
	s32 msgtyp;
};

// Clears IPC_64 from cmd; true when it was set.
bool ipc_parse_version(int *cmd)
{
	bool v64 = *cmd & IPC_64;
	*cmd &= ~IPC_64;
	return v64;
}

// Despite the names, both helpers copy a record of any size, native ones in scratch space
// included. A partial copy counts as -EFAULT, and the 0 of success is what makes "put32(...) ?:
// err" yield err.
template <typename T> int put32(void *uaddr, const T &v) { return copy_to_user(uaddr, &v, sizeof(v)) ? -EFAULT : 0; }
template <typename T> int get32(T *v, const void *uaddr) { return copy_from_user(v, uaddr, sizeof(*v)) ? -EFAULT : 0; }

// The type of the output record picks the layout, so the callers' code reads the same for old and
// 64-bit style.
template <typename P> void perm_out(P *out, const struct ipc64_perm &in);
template <> void perm_out(ipc_perm32 *out, const struct ipc64_perm &in)
{
	out->key = in.key;
	out->uid = high2lowuid(in.uid);
	out->gid = high2lowgid(in.gid);
	out->cuid = high2lowuid(in.cuid);
	out->cgid = high2lowgid(in.cgid);
	out->mode = (u16)in.mode;
	out->seq = in.seq;
}
template <> void perm_out(ipc64_perm32 *out, const struct ipc64_perm &in)
{
	out->key = in.key;
	out->uid = in.uid;
	out->gid = in.gid;
	out->cuid = in.cuid;
	out->cgid = in.cgid;
	out->mode = (u16)in.mode;
	out->seq = in.seq;
}

// A native record in scratch space: the call fills or reads it there.
template <typename T> T *scratch()
{
	// This is user memory, as the native calls expect for their record argument, so the kernel's
	// side goes through get32 and put32. Callers treat a null result as -EFAULT.
	return static_cast<T *>(compat_alloc_user_space(sizeof(T)));
}

} // namespace

extern "C" {

long compat_sys_semctl(int first, int second, int third, u32 pad)
{
	// pad is the address of the 32-bit argument word.
	if (!pad)
		return -EINVAL;
	// The word is fetched before the command is looked at, so an unreadable one gives -EFAULT even
	// for IPC_RMID or an unknown command.
	u32 word;
	if (get32(&word, compat_ptr(pad)))
		return -EFAULT;
	int cmd = third;
	// The flag has to be gone before the switch: IPC_STAT with IPC_64 still set would match no
	// case and end in -EINVAL.
	bool v64 = ipc_parse_version(&cmd);
	switch (cmd) {
	case SETVAL:
		// Here the word is the value itself. Going through int keeps its sign: 0xffffffff arrives
		// as -1, not as 4294967295.
		return sys_semctl(first, second, cmd, (unsigned long)(int)word);
	case IPC_RMID:
	case IPC_INFO:
	case GETPID:
	case GETVAL:
	case GETALL:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
	case SEM_INFO:
		// Nothing needs translating: the semaphore arrays hold 16-bit values and the info record
		// holds ints, alike for both kinds of program. The native call works on the program's own
		// memory.
		return sys_semctl(first, second, cmd, (unsigned long)compat_ptr(word));
	case IPC_STAT:
	case SEM_STAT: {
		auto *native = scratch<struct semid64_ds>();
		if (!native)
			return -EFAULT;
		long err = sys_semctl(first, second, cmd, (unsigned long)native);
		// A success may be positive, since SEM_STAT returns an identifier. It is kept in err and
		// returned once the record has been copied out.
		if (err < 0)
			return err;
		struct semid64_ds s;
		if (get32(&s, native))
			return -EFAULT;
		void *up = compat_ptr(word);
		if (v64) {
			// Starting from zero matters because the whole record is copied out, with unused words
			// that nothing below sets.
			struct semid64_ds32 o = {};
			perm_out(&o.sem_perm, s.sem_perm);
			o.sem_otime = (s32)s.sem_otime;
			o.sem_ctime = (s32)s.sem_ctime;
			o.sem_nsems = (u32)s.sem_nsems;
			return put32(up, o) ?: err;
		}
		struct semid_ds32 o = {};
		perm_out(&o.sem_perm, s.sem_perm);
		o.sem_otime = (s32)s.sem_otime;
		o.sem_ctime = (s32)s.sem_ctime;
		o.sem_nsems = (u16)s.sem_nsems;
		return put32(up, o) ?: err;
	}
	// Owner, group and mode are the fields carried over from the program's record; the others
	// reach the native call as zero.
	case IPC_SET: {
		struct semid64_ds s = {};
		void *up = compat_ptr(word);
		if (v64) {
			struct semid64_ds32 i;
			if (get32(&i, up))
				return -EFAULT;
			s.sem_perm.uid = i.sem_perm.uid;
			s.sem_perm.gid = i.sem_perm.gid;
			s.sem_perm.mode = i.sem_perm.mode;
		} else {
			struct semid_ds32 i;
			if (get32(&i, up))
				return -EFAULT;
			s.sem_perm.uid = i.sem_perm.uid;
			s.sem_perm.gid = i.sem_perm.gid;
			s.sem_perm.mode = i.sem_perm.mode;
		}
		auto *native = scratch<struct semid64_ds>();
		if (!native || put32(native, s))
			return -EFAULT;
		return sys_semctl(first, second, cmd, (unsigned long)native);
	}
	}
	return -EINVAL;
}

// A 32-bit message starts with a 4-byte type where the native one has 8. The type is therefore
// read here and handed over by value, and the text is taken from ptr + 4. A negative size is
// refused first, as the cast to size_t would turn -1 into a huge length.
long compat_sys_msgsnd(int first, int second, int third, u32 ptr)
{
	if (first < 0 || second < 0)
		return -EINVAL;
	s32 type;
	if (get32(&type, compat_ptr(ptr)))
		return -EFAULT;
	return do_msgsnd(first, type, user_in<char>(static_cast<const char *>(compat_ptr(ptr)) + 4), (size_t)second, third);
}

long compat_sys_msgrcv(int first, int second, int msgtyp, int third, int version, u32 ptr)
{
	if (first < 0 || second < 0)
		return -EINVAL;
	// Version 0 passes buffer and type through an ipc_kludge32, which replaces both ptr and the
	// msgtyp argument. Other versions give them directly.
	if (!version) {
		if (!ptr)
			return -EINVAL;
		struct ipc_kludge32 k;
		if (get32(&k, compat_ptr(ptr)))
			return -EFAULT;
		ptr = k.msgp;
		msgtyp = k.msgtyp;
	}
	long type;
	long n = do_msgrcv(first, &type, user_out<char>(static_cast<char *>(compat_ptr(ptr)) + 4), (size_t)second, msgtyp, third);
	// On failure type may not have been set, so nothing is written to the buffer's type word.
	if (n < 0)
		return n;
	s32 t32 = (s32)type;
	// The text is already in place after the 4-byte type; this stores the type and returns the
	// byte count n.
	return put32(compat_ptr(ptr), t32) ?: n;
}

long compat_sys_msgctl(int first, int second, u32 ptr)
{
	int cmd = second;
	bool v64 = ipc_parse_version(&cmd);
	void *up = compat_ptr(ptr);
	switch (cmd) {
	case IPC_RMID:
	case IPC_INFO:
	case MSG_INFO:
		// The cast merely satisfies the parameter type. The info record consists of ints and a
		// short, laid out alike for both kinds of program, so it needs no scratch copy.
		return sys_msgctl(first, cmd, user_inout<struct msqid64_ds>(static_cast<struct msqid64_ds *>(up)));
	case IPC_STAT:
	case MSG_STAT: {
		auto *native = scratch<struct msqid64_ds>();
		if (!native)
			return -EFAULT;
		// The native record is written to scratch space, then read back into the kernel to be
		// narrowed. For MSG_STAT the result is an identifier and has to survive to the return.
		long err = sys_msgctl(first, cmd, user_inout<struct msqid64_ds>(native));
		if (err < 0)
			return err;
		struct msqid64_ds m;
		if (get32(&m, native))
			return -EFAULT;
		if (v64) {
			struct msqid64_ds32 o = {};
			perm_out(&o.msg_perm, m.msg_perm);
			o.msg_stime = (s32)m.msg_stime;
			o.msg_rtime = (s32)m.msg_rtime;
			o.msg_ctime = (s32)m.msg_ctime;
			o.msg_cbytes = (u32)m.msg_cbytes;
			o.msg_qnum = (u32)m.msg_qnum;
			o.msg_qbytes = (u32)m.msg_qbytes;
			o.msg_lspid = (u32)m.msg_lspid;
			o.msg_lrpid = (u32)m.msg_lrpid;
			return put32(up, o) ?: err;
		}
		struct msqid_ds32 o = {};
		perm_out(&o.msg_perm, m.msg_perm);
		o.msg_stime = (s32)m.msg_stime;
		o.msg_rtime = (s32)m.msg_rtime;
		o.msg_ctime = (s32)m.msg_ctime;
		o.msg_cbytes = (u16)m.msg_cbytes;
		o.msg_qnum = (u16)m.msg_qnum;
		o.msg_qbytes = (u16)m.msg_qbytes;
		o.msg_lspid = (u16)m.msg_lspid;
		o.msg_lrpid = (u16)m.msg_lrpid;
		return put32(up, o) ?: err;
	}
	// Besides owner, group and mode, the queue's byte limit msg_qbytes is settable, so it is
	// carried over too.
	case IPC_SET: {
		struct msqid64_ds m = {};
		if (v64) {
			struct msqid64_ds32 i;
			if (get32(&i, up))
				return -EFAULT;
			m.msg_perm.uid = i.msg_perm.uid;
			m.msg_perm.gid = i.msg_perm.gid;
			m.msg_perm.mode = i.msg_perm.mode;
			m.msg_qbytes = i.msg_qbytes;
		} else {
			struct msqid_ds32 i;
			if (get32(&i, up))
				return -EFAULT;
			m.msg_perm.uid = i.msg_perm.uid;
			m.msg_perm.gid = i.msg_perm.gid;
			m.msg_perm.mode = i.msg_perm.mode;
			m.msg_qbytes = i.msg_qbytes;
		}
		auto *native = scratch<struct msqid64_ds>();
		if (!native || put32(native, m))
			return -EFAULT;
		return sys_msgctl(first, cmd, user_inout<struct msqid64_ds>(native));
	}
	}
	return -EINVAL;
}

long compat_sys_shmat(int first, int second, u32 third, int version, u32 uptr)
{
	// The version comes from the upper half of the call number: 0x10015 is call 21 with version 1
	// and is refused here.
	if (version == 1)
		return -EINVAL;
	unsigned long raddr;
	// Here uptr is the wanted attach address and second the flags. The resulting address is not
	// the return value: it goes to the word that third points to, and success returns 0.
	long err = do_shmat(first, uptr, second, &raddr);
	if (err < 0)
		return err;
	u32 r32 = (u32)raddr;
	return put32(compat_ptr(third), r32);
}

long compat_sys_shmctl(int first, int second, u32 ptr)
{
	int cmd = second;
	bool v64 = ipc_parse_version(&cmd);
	void *up = compat_ptr(ptr);
	switch (cmd) {
	case IPC_RMID:
	case SHM_LOCK:
	case SHM_UNLOCK:
		return sys_shmctl(first, cmd, user_inout<struct shmid64_ds>(static_cast<struct shmid64_ds *>(up)));
	case IPC_INFO: {
		auto *native = scratch<struct shminfo64>();
		if (!native)
			return -EFAULT;
		// The native call takes one pointer type for all its commands, and cmd decides which
		// record is really written; hence the cast from shminfo64.
		long err = sys_shmctl(first, cmd, user_inout<struct shmid64_ds>(reinterpret_cast<struct shmid64_ds *>(native)));
		if (err < 0)
			return err;
		struct shminfo64 s;
		if (get32(&s, native))
			return -EFAULT;
		struct shminfo64_32 o = {};
		// The limit is capped at the largest positive 32-bit int. A plain cut would turn a native
		// limit of 4294967296 into 0.
		o.shmmax = s.shmmax > 2147483647u ? 2147483647u : (u32)s.shmmax;
		o.shmmin = (u32)s.shmmin;
		o.shmmni = (u32)s.shmmni;
		o.shmseg = (u32)s.shmseg;
		o.shmall = (u32)s.shmall;
		if (v64)
			return put32(up, o) ?: err;
		struct shminfo32 old;
		// The old record is the first five words of the new one, so 20 of the 36 bytes are taken.
		memcpy(&old, &o, sizeof(old));
		return put32(up, old) ?: err;
	}
	case SHM_INFO: {
		auto *native = scratch<struct shm_info>();
		if (!native)
			return -EFAULT;
		long err = sys_shmctl(first, cmd, user_inout<struct shmid64_ds>(reinterpret_cast<struct shmid64_ds *>(native)));
		if (err < 0)
			return err;
		struct shm_info s;
		if (get32(&s, native))
			return -EFAULT;
		// Both versions share this layout, so v64 plays no part. The values must follow the member
		// order of shm_info32.
		struct shm_info32 o = {s.used_ids, (u32)s.shm_tot, (u32)s.shm_rss, (u32)s.shm_swp, (u32)s.swap_attempts,
				       (u32)s.swap_successes};
		return put32(up, o) ?: err;
	}
	case IPC_STAT:
	case SHM_STAT: {
		auto *native = scratch<struct shmid64_ds>();
		if (!native)
			return -EFAULT;
		long err = sys_shmctl(first, cmd, user_inout<struct shmid64_ds>(native));
		if (err < 0)
			return err;
		struct shmid64_ds s;
		if (get32(&s, native))
			return -EFAULT;
		if (v64) {
			struct shmid64_ds32 o = {};
			perm_out(&o.shm_perm, s.shm_perm);
			o.shm_segsz = (u32)s.shm_segsz;
			o.shm_atime = (s32)s.shm_atime;
			o.shm_dtime = (s32)s.shm_dtime;
			o.shm_ctime = (s32)s.shm_ctime;
			o.shm_cpid = s.shm_cpid;
			o.shm_lpid = s.shm_lpid;
			o.shm_nattch = (u32)s.shm_nattch;
			return put32(up, o) ?: err;
		}
		struct shmid_ds32 o = {};
		perm_out(&o.shm_perm, s.shm_perm);
		o.shm_segsz = (s32)s.shm_segsz;
		o.shm_atime = (s32)s.shm_atime;
		o.shm_dtime = (s32)s.shm_dtime;
		o.shm_ctime = (s32)s.shm_ctime;
		o.shm_cpid = (u16)s.shm_cpid;
		o.shm_lpid = (u16)s.shm_lpid;
		o.shm_nattch = (u16)s.shm_nattch;
		return put32(up, o) ?: err;
	}
	// As for the other two kinds, owner, group and mode are taken from the program's record and
	// the rest is zero.
	case IPC_SET: {
		struct shmid64_ds s = {};
		if (v64) {
			struct shmid64_ds32 i;
			if (get32(&i, up))
				return -EFAULT;
			s.shm_perm.uid = i.shm_perm.uid;
			s.shm_perm.gid = i.shm_perm.gid;
			s.shm_perm.mode = i.shm_perm.mode;
		} else {
			struct shmid_ds32 i;
			if (get32(&i, up))
				return -EFAULT;
			s.shm_perm.uid = i.shm_perm.uid;
			s.shm_perm.gid = i.shm_perm.gid;
			s.shm_perm.mode = i.shm_perm.mode;
		}
		auto *native = scratch<struct shmid64_ds>();
		if (!native || put32(native, s))
			return -EFAULT;
		return sys_shmctl(first, cmd, user_inout<struct shmid64_ds>(native));
	}
	}
	return -EINVAL;
}

// The sembuf array is passed on untranslated, being three 16-bit fields per entry in both worlds.
// Just the timeout differs, and a null one means waiting without limit.
long compat_sys_semtimedop(int semid, u32 tsems, unsigned int nsops, u32 timeout)
{
	user_in<struct sembuf> sops(static_cast<const struct sembuf *>(compat_ptr(tsems)));
	if (!timeout)
		return sys_semtimedop(semid, sops, nsops, user_in<struct timespec>(nullptr));
	// Seconds and nanoseconds are signed 32-bit words, 8 bytes read together. Negative values keep
	// their sign when widened, so the native call sees them as negative.
	s32 t32[2];
	if (get32(&t32, compat_ptr(timeout)))
		return -EFAULT;
	struct timespec ts = {t32[0], t32[1]};
	// The native call reads its timeout through a user pointer, so the widened value has to go
	// back to user memory.
	auto *native = scratch<struct timespec>();
	if (!native || put32(native, ts))
		return -EFAULT;
	return sys_semtimedop(semid, sops, nsops, user_in<struct timespec>(native));
}

// One entry for all the calls: the low 16 bits of call choose the operation and the high 16 give
// the version. For example 0x1000c is call 12, msgrcv, with version 1. What the other arguments
// mean depends on the operation.
long sys32_ipc(u32 call, int first, int second, int third, u32 ptr, u32 fifth)
{
	int version = (int)(call >> 16);
	switch (call & 0xffff) {
	case 1: // semop
		return sys_semtimedop(first, user_in<struct sembuf>(static_cast<const struct sembuf *>(compat_ptr(ptr))),
				      (unsigned)second, user_in<struct timespec>(nullptr));
	case 4: // semtimedop
		return compat_sys_semtimedop(first, ptr, (unsigned)second, fifth);
	case 2: // semget
		return sys_semget(first, second, third);
	case 3: // semctl
		return compat_sys_semctl(first, second, third, ptr);
	case 11: // msgsnd
		return compat_sys_msgsnd(first, second, third, ptr);
	case 12: // msgrcv
		// The order changes here: fifth holds the message type and third the flags. In version 0
		// the type is replaced by the one in the kludge record.
		return compat_sys_msgrcv(first, second, (int)fifth, third, version, ptr);
	case 13: // msgget
		return sys_msgget(first, second);
	case 14: // msgctl
		return compat_sys_msgctl(first, second, ptr);
	case 21: // shmat
		return compat_sys_shmat(first, second, (u32)third, version, ptr);
	case 22: // shmdt
		return sys_shmdt((unsigned long)compat_ptr(ptr));
	case 23: // shmget
		// Through u32 the size widens with zeros: 0x80000000 stays 2147483648 instead of becoming
		// a huge sign-extended value.
		return sys_shmget(first, (size_t)(u32)second, third);
	case 24: // shmctl
		return compat_sys_shmctl(first, second, ptr);
	}
	return -ENOSYS;
}

} // extern "C"

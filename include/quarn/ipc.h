/*
 * Gives the flag bits, command numbers and record layouts by which user programs and the kernel
 * exchange IPC requests and status. Each status record opens with the same permission record, and
 * padding and spare words are spelled out as fields. The assertions at the end pin sizes and key
 * offsets, so a changed field that shifts them stops a C++ build.
 */
#pragma once
/* The records and numbers of System V IPC that user programs share with
 * the kernel: the 64-bit layouts that the native calls always use. */
#include <quarn/types.h>

/* ipc_params flags and the common commands. */
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_PRIVATE 0
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
/* A bit ORed into a command, clear of the command numbers here: IPC_STAT | IPC_64 is 0x102. */
#define IPC_64 0x100

/* Messages. */
#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define MSG_STAT 11
#define MSG_INFO 12

/* Semaphores. */
#define SEM_UNDO 0x1000
/* Numbers from 11 up are reused by each kind, so a command means something only together with its
   call: 11 is also MSG_STAT and SHM_LOCK. */
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19
/* The largest s16, so one sem_op can span the whole range in either direction. */
#define SEMVMX 32767
#define SEMAEM 32767

/* Shared memory. */
#define SHM_HUGETLB 0x800
#define SHM_NORESERVE 0x1000
/* Shares its value with SHM_NORESERVE: this one is read when attaching, that one when creating. */
#define SHM_RDONLY 0x1000
/* Rounds the attach address down to a multiple of SHMLBA: 0x12345 becomes 0x12000. */
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_EXEC 0x8000
/* Status bits reported in shm_perm.mode, above the nine permission bits. */
#define SHM_DEST 0x200
#define SHM_LOCKED 0x400
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14
#define SHMLBA 4096
#define SHMMIN 1

struct ipc64_perm {
	s32 key;
	u32 uid, gid, cuid, cgid, mode;
	/* With mode ending at byte 24, this puts seq at 26; the next two pads fill 28 to 31, so the
	   u64 words start aligned at 32. */
	u16 __pad1;
	u16 seq;
	u16 __pad2;
	u16 __pad3;
	u64 __unused1, __unused2;
};

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	s64 msg_stime, msg_rtime, msg_ctime;
	u64 msg_cbytes, msg_qnum, msg_qbytes;
	s32 msg_lspid, msg_lrpid;
	u64 __unused4, __unused5;
};

struct msginfo {
	s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	u16 msgseg;
	u16 __pad;
};

struct sembuf {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};

struct semid64_ds {
	struct ipc64_perm sem_perm;
	s64 sem_otime;
	u64 __unused1;
	s64 sem_ctime;
	u64 __unused2;
	u64 sem_nsems;
	u64 __unused3, __unused4;
};

struct seminfo {
	s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	u64 shm_segsz;
	s64 shm_atime, shm_dtime, shm_ctime;
	s32 shm_cpid, shm_lpid;
	u64 shm_nattch;
	u64 __unused4, __unused5;
};

struct shminfo64 {
	u64 shmmax, shmmin, shmmni, shmseg, shmall;
	u64 __unused1, __unused2, __unused3, __unused4;
};

struct shm_info {
	s32 used_ids;
	/* Fills bytes 4 to 7, which alignment of shm_tot would otherwise leave as an unnamed gap. */
	s32 __pad;
	u64 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};

#ifdef __cplusplus
static_assert(sizeof(struct ipc64_perm) == 48 && __builtin_offsetof(struct ipc64_perm, mode) == 20 &&
	      __builtin_offsetof(struct ipc64_perm, seq) == 26 && __builtin_offsetof(struct ipc64_perm, __unused1) == 32);
static_assert(sizeof(struct msqid64_ds) == 120 && __builtin_offsetof(struct msqid64_ds, msg_qbytes) == 88 &&
	      __builtin_offsetof(struct msqid64_ds, msg_lspid) == 96);
static_assert(sizeof(struct msginfo) == 32 && __builtin_offsetof(struct msginfo, msgseg) == 28);
static_assert(sizeof(struct sembuf) == 6);
static_assert(sizeof(struct semid64_ds) == 104 && __builtin_offsetof(struct semid64_ds, sem_ctime) == 64 &&
	      __builtin_offsetof(struct semid64_ds, sem_nsems) == 80);
static_assert(sizeof(struct seminfo) == 40);
static_assert(sizeof(struct shmid64_ds) == 112 && __builtin_offsetof(struct shmid64_ds, shm_cpid) == 80 &&
	      __builtin_offsetof(struct shmid64_ds, shm_nattch) == 88);
static_assert(sizeof(struct shminfo64) == 72);
static_assert(sizeof(struct shm_info) == 48 && __builtin_offsetof(struct shm_info, shm_tot) == 8);
#endif

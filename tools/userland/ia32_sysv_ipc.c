/*
 * System V IPC from an i386 program through the ipc call (117), in both
 * record layouts, against a segment and a queue that a 64-bit program
 * made: argv[1] is the segment id (its owner set to uid 70000), argv[2]
 * the queue id holding one message of type 5, "from64". It answers with
 * "from32" in the segment at offset 64 and a message of type 6. Prints
 * "ia32_sysv_ipc: ok" and exits 0; a failed check exits with its number.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_sysv_ipc";

#define EINVAL 22
#define ENOSYS 38
#define IPC_64 0x100
#define IPC_RMID 0
#define IPC_STAT 2
#define GETVAL 12
#define SETVAL 16

static long ipc(unsigned call, long first, long second, long third, void *ptr, long fifth)
{
	return sys6(IA32_NR_ipc, call, first, second, third, (long)ptr, fifth);
}

static long parse(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static int text_is(const char *p, const char *want)
{
	while (*want)
		if (*p++ != *want++)
			return 0;
	return 1;
}

/* Old permission part: 16-bit ids. */
struct perm_old {
	int key;
	unsigned short uid, gid, cuid, cgid, mode, seq;
};
/* 64-bit style: 32-bit ids. */
struct perm_new {
	int key;
	unsigned uid, gid, cuid, cgid;
	unsigned short mode, pad1, seq, pad2;
	unsigned unused[2];
};

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	check(argc == 3, 1);
	long shmid = parse(argv[1]), msqid = parse(argv[2]);
	/* shmat stores an address below 4 GiB; version 1 is refused. */
	unsigned raddr = 0;
	check(ipc(21, shmid, 0, (long)&raddr, 0, 0) == 0 && raddr != 0, 2);
	char *seg = (char *)raddr;
	check(text_is(seg, "from64"), 3);
	char answer[] = "from32";
	for (int i = 0; i < 7; i++)
		seg[64 + i] = answer[i];
	check(ipc(21 | (1 << 16), shmid, 0, (long)&raddr, 0, 0) == -EINVAL, 4);
	/* The segment's owner, 70000, shows as 65534 in the old layout. */
	unsigned char buf[128];
	check(ipc(24, shmid, IPC_STAT, 0, buf, 0) == 0, 5);
	struct perm_old *po = (struct perm_old *)buf;
	check(po->uid == 65534 && po->mode == 0600, 6);
	check(*(unsigned short *)(buf + 36) == 2, 7); /* nattch: its maker and this one */
	check(*(int *)(buf + 16) == 4096, 8); /* size */
	check(ipc(24, shmid, IPC_STAT | IPC_64, 0, buf, 0) == 0, 9);
	struct perm_new *pn = (struct perm_new *)buf;
	check(pn->uid == 70000 && pn->mode == 0600, 10);
	check(*(unsigned *)(buf + 36) == 4096 && *(unsigned *)(buf + 72) == 2, 11);
	check(ipc(22, 0, 0, 0, seg, 0) == 0, 12);
	/* Messages: version 0 reads its 8-byte record {address, type}. */
	struct {
		int mtype;
		char mtext[32];
	} m;
	struct {
		unsigned msgp;
		int msgtyp;
	} kludge = {(unsigned)&m, 5};
	check(ipc(12, msqid, sizeof(m.mtext), 0, &kludge, 0) == 7 && m.mtype == 5 && text_is(m.mtext, "from64"), 13);
	m.mtype = 6;
	for (int i = 0; i < 7; i++)
		m.mtext[i] = answer[i];
	check(ipc(11, msqid, 7, 0, &m, 0) == 0, 14);
	check(ipc(14, msqid, IPC_STAT, 0, buf, 0) == 0 && *(unsigned short *)(buf + 46) == 1, 15);
	check(ipc(14, msqid, IPC_STAT | IPC_64, 0, buf, 0) == 0 && *(unsigned *)(buf + 64) == 1 &&
		      *(unsigned *)(buf + 60) == 7,
	      16);
	/* Semaphores: the fourth argument is the address of the argument word. */
	long semid = ipc(2, 0, 1, 0600, 0, 0);
	check(semid >= 0, 17);
	unsigned word = 3;
	check(ipc(3, semid, 0, SETVAL, &word, 0) == 0, 18);
	struct {
		unsigned short num;
		short op, flg;
	} op = {0, -2, 0};
	check(ipc(1, semid, 1, 0, &op, 0) == 0, 19);
	check(ipc(3, semid, 0, GETVAL, &word, 0) == 1, 20);
	word = (unsigned)buf;
	check(ipc(3, semid, 0, IPC_STAT, &word, 0) == 0 && *(unsigned short *)(buf + 40) == 1, 21);
	check(ipc(3, semid, 0, IPC_STAT | IPC_64, &word, 0) == 0 && *(unsigned *)(buf + 52) == 1, 22);
	int ts[2] = {0, 0};
	op.op = -5;
	check(ipc(4, semid, 1, 0, &op, (long)ts) == -11, 23);
	check(ipc(3, semid, 0, IPC_RMID, &word, 0) == 0, 24);
	/* An operation the multiplexer does not know. */
	check(ipc(5, 0, 0, 0, 0, 0) == -ENOSYS, 25);
	put("ia32_sysv_ipc: ok\n");
	return 0;
}

#pragma once
// Applying an array of semaphore operations all at once or not at all;
// pure, so the host tests use it as it stands.
#include <quarn/errno.h>
#include <quarn/ipc.h>

struct sem {
	int semval; // 0 to SEMVMX
	int sempid; // thread-group id of the last changer
};

// 0 when applied, 1 when it would block, or -EAGAIN (IPC_NOWAIT) and
// -ERANGE; on anything but 0 the values are as before.
static inline int sem_apply_ops(struct sem *base, const struct sembuf *sops, unsigned long nsops, short *semadj,
				int pid)
{
	unsigned long i;
	int result = 0;
	const struct sembuf *sop;
	for (i = 0; i < nsops; i++) {
		sop = sops + i;
		struct sem *curr = base + sop->sem_num;
		int v = curr->semval;
		int op = sop->sem_op;
		if ((!op && v) || v + op < 0) {
			result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
			goto undo;
		}
		if (v + op > SEMVMX) {
			result = -ERANGE;
			goto undo;
		}
		if ((sop->sem_flg & SEM_UNDO) && semadj) {
			int adj = semadj[sop->sem_num] - op;
			if (adj < -SEMAEM - 1 || adj > SEMAEM) {
				result = -ERANGE;
				goto undo;
			}
		}
		curr->semval = v + op;
	}
	while (i-- > 0) {
		sop = sops + i;
		base[sop->sem_num].sempid = pid;
		if ((sop->sem_flg & SEM_UNDO) && semadj)
			semadj[sop->sem_num] = (short)(semadj[sop->sem_num] - sop->sem_op);
	}
	return 0;
undo:
	while (i-- > 0)
		base[sops[i].sem_num].semval -= sops[i].sem_op;
	return result;
}

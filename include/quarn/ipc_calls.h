#pragma once
// The bodies of the System V IPC calls that the native and the 32-bit
// calls share.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct file;

EXTERN_C_BEGIN
[[nodiscard]] long do_msgsnd(int msqid, long mtype, user_in<char> mtext, size_t msgsz, int msgflg);
// The received type goes to *pmtype; returns the bytes copied.
[[nodiscard]] long do_msgrcv(int msqid, long *pmtype, user_out<char> mtext, size_t msgsz, long msgtyp, int msgflg);
// The attach address goes to *raddr.
[[nodiscard]] long do_shmat(int shmid, unsigned long addr, int shmflg, unsigned long *raddr);
// Whether the file is a segment's attach file backed by huge pages.
bool is_file_shm_hugepages(struct file *file);
EXTERN_C_END

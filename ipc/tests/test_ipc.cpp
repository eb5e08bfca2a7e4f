// The pure rules of System V IPC: ids and their sequence numbers, the
// access check's mode arithmetic, msgmni, message selection and message
// blocks, and applying semaphore operation arrays.
#include <gtest/gtest.h>
#include "../ids.h"
#include "../msg_select.h"
#include "../sem_ops.h"
#include <vector>

TEST(IpcIds, EncodeAndWrap)
{
	EXPECT_EQ(ipc_buildid(0, 0), 0);
	EXPECT_EQ(ipc_buildid(5, 1), 32773);
	EXPECT_EQ(ipc_buildid(32767, 65535), 2147483647);
	EXPECT_EQ(ipcid_to_idx(32773), 5);
	EXPECT_EQ(ipcid_seq(32773), 1);
	EXPECT_EQ(ipc_next_seq(0, 65535), 1);
	// After 65536 creations an old id is valid again.
	EXPECT_EQ(ipc_next_seq(65535, 65535), 0);
}

TEST(IpcAccess, ModeBits)
{
	struct row {
		const char *what;
		u32 mode;
		int flag;
		ipc_who who;
		int denied;
	} rows[] = {
		{"owner reads 0600", 0600, 0444, ipc_who::owner, 0},
		{"owner writes 0400", 0400, 0222, ipc_who::owner, 1},
		{"group reads 0640", 0640, 0444, ipc_who::group, 0},
		{"group writes 0640", 0640, 0222, ipc_who::group, 1},
		{"other reads 0600", 0600, 0444, ipc_who::other, 1},
		{"other reads and writes 0606", 0606, 0666, ipc_who::other, 0},
		{"shmget's mode 0600 as other", 0600, 0600, ipc_who::other, 1},
		{"nothing asked", 0, 0, ipc_who::other, 0},
		{"SHM_DEST bits are not permissions", 01600, 0444, ipc_who::other, 1},
	};
	for (auto &r : rows)
		EXPECT_EQ(ipc_mode_denies(r.mode, r.flag, r.who), r.denied) << r.what;
}

TEST(IpcMsgmni, Sizing)
{
	// 256 MiB of low memory: 65536 pages / 32 * 4096 / 16384 = 512.
	EXPECT_EQ(msgmni_for(65536, 0, 4096, 1), 512);
	EXPECT_EQ(msgmni_for(65536, 0, 4096, 2), 256);
	// High memory does not count; small machines get 16.
	EXPECT_EQ(msgmni_for(65536, 65536 - 2048, 4096, 1), 16);
	EXPECT_EQ(msgmni_for(1024, 0, 4096, 1), 16);
	// Huge machines share 32768 between the namespaces.
	EXPECT_EQ(msgmni_for(1ull << 32, 0, 4096, 1), 32768);
	EXPECT_EQ(msgmni_for(1ull << 32, 0, 4096, 3), 10922);
}

struct queue_fixture {
	std::vector<msg_msg> msgs;
	list_head head;
	explicit queue_fixture(std::vector<long> types) : msgs(types.size())
	{
		INIT_LIST_HEAD(&head);
		for (size_t i = 0; i < types.size(); i++) {
			msgs[i].m_type = types[i];
			list_add_tail(&msgs[i].m_list, &head);
		}
	}
	// The index of what a receiver of (msgtyp, flags) takes, or -1.
	int pick(long msgtyp, int flags)
	{
		int mode = msg_convert_mode(&msgtyp, flags);
		msg_msg *m = msg_find(&head, msgtyp, mode, [](msg_msg *, long) { return true; });
		return m ? (int)(m - msgs.data()) : -1;
	}
};

TEST(IpcMsg, Selection)
{
	queue_fixture q({7, 3, 5, 3});
	struct row {
		long msgtyp;
		int flags;
		int index;
	} rows[] = {
		{0, 0, 0}, {0, MSG_EXCEPT, 0}, {3, 0, 1}, {3, MSG_EXCEPT, 0}, {-5, 0, 1},
		{-2, 0, -1}, {-7, 0, 1}, {9, 0, -1}, {7, MSG_EXCEPT, 1},
	};
	for (auto &r : rows)
		EXPECT_EQ(q.pick(r.msgtyp, r.flags), r.index) << "msgtyp " << r.msgtyp << " flags " << r.flags;
	// Type 1 is taken at once under a limit.
	queue_fixture ones({2, 1, 1});
	EXPECT_EQ(ones.pick(-5, 0), 1);
	// The most negative type does not overflow.
	EXPECT_EQ(ones.pick(-__LONG_MAX__ - 1, 0), 1);
}

TEST(IpcMsg, BlockSplit)
{
	// 10000 bytes: the first block and two segments.
	long len = 10000, first = len < DATALEN_MSG ? len : DATALEN_MSG;
	long second = len - first < DATALEN_SEG ? len - first : DATALEN_SEG;
	EXPECT_EQ(first, 4048);
	EXPECT_EQ(second, 4088);
	EXPECT_EQ(len - first - second, 1864);
}

TEST(IpcSem, AtomicOperations)
{
	struct sem base[2] = {{1, 0}, {0, 0}};
	short adj[2] = {0, 0};
	// Later operations see earlier ones: {+1, -2} on 1 leaves 0.
	struct sembuf both[2] = {{0, 1, SEM_UNDO}, {0, -2, SEM_UNDO}};
	EXPECT_EQ(sem_apply_ops(base, both, 2, adj, 42), 0);
	EXPECT_EQ(base[0].semval, 0);
	EXPECT_EQ(base[0].sempid, 42);
	EXPECT_EQ(adj[0], 1);
	// A blocking array changes nothing; IPC_NOWAIT turns it into -EAGAIN.
	struct sembuf blocks[2] = {{1, 5, 0}, {0, -1, 0}};
	EXPECT_EQ(sem_apply_ops(base, blocks, 2, adj, 43), 1);
	EXPECT_EQ(base[1].semval, 0);
	EXPECT_EQ(base[1].sempid, 0);
	blocks[1].sem_flg = IPC_NOWAIT;
	EXPECT_EQ(sem_apply_ops(base, blocks, 2, adj, 43), -EAGAIN);
	// A wait for zero blocks on a nonzero value.
	base[1].semval = 2;
	struct sembuf zero = {1, 0, 0};
	EXPECT_EQ(sem_apply_ops(base, &zero, 1, adj, 44), 1);
	// Past SEMVMX: -ERANGE, rolled back.
	struct sembuf over[2] = {{0, 3, 0}, {1, 32767, 0}};
	EXPECT_EQ(sem_apply_ops(base, over, 2, adj, 45), -ERANGE);
	EXPECT_EQ(base[0].semval, 0);
	EXPECT_EQ(base[1].semval, 2);
	// An adjustment that would leave the 16-bit range: -ERANGE.
	adj[1] = -32768;
	struct sembuf up = {1, 1, SEM_UNDO};
	EXPECT_EQ(sem_apply_ops(base, &up, 1, adj, 46), -ERANGE);
	EXPECT_EQ(base[1].semval, 2);
	EXPECT_EQ(adj[1], -32768);
}

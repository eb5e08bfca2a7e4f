#pragma once
// What the local-socket files share.
#include <quarn/sock.h>
#include <quarn/mutex.h>
#include <quarn/list.h>
#include <quarn/scm.h>

struct dentry;
struct vfsmount;

struct local_name {
	atomic_t refs;
	int name_len; // bytes of name in use, the family included
	u32 bucket;   // abstract names: their bucket; filesystem names: 256
	struct sockaddr_un name;
};

struct unix_sock {
	struct sock sk;
	// under readlock (bind) and the table lock:
	struct local_name *bound_name;
	struct dentry *fs_entry;
	struct vfsmount *fs_mount;
	struct mutex readlock; // "&u->readlock": serialises readers, bind and autobind
	// under lock:
	struct sock *peer; // holds a reference
	// under the table lock:
	struct list_head table_link;
	struct list_head gc_link;
	atomic_t inflight_count;
	// under the collector's lock:
	bool gc_is_candidate;
	bool gc_in_cycle;
	spinlock_t lock; // "&u->lock": the state lock
	// writers waiting for room in this socket's queue; an embryo's sleep queue
	struct wait_queue_head room_wait;
};

// Kept in the control area of every buffer on a local socket's queue.
struct local_buffer_info {
	struct sock_creds sender_creds;
	struct scm_fp_list *passed_files;
	u32 sender_secid;
};

// What one receive collects for its control messages.
struct local_recv {
	struct sock_creds creds;
	bool have_creds;
	struct scm_fp_list *files;
	bool have_secid; // datagrams carry their sender's security id
	u32 secid;
};

// Names (name.cpp). The bucket of an abstract name, from its whole address.
u32 local_name_bucket(const struct sockaddr_un *sunaddr, int len);
// Checks an address of len bytes: its name's length with the family, or
// -EINVAL; a filesystem name is ended at len (the caller's copy has room),
// an abstract name's bucket goes to hashp.
int local_check_name(struct sockaddr_un *sunaddr, int len, u32 *hashp);
// The abstract name automatic binding gives for ordinal n: five hex digits.
void local_auto_name_fill(struct local_name *addr, u32 n);
// What /proc/net/unix shows of a name: its bytes (an abstract name's
// without the leading zero, a path's without its ending one) and their count.
int local_name_shown(const struct local_name *n, const char **text, bool *abstract);

struct sock *local_sock_of_file(struct file *file);
// Duplicates files onto the buffer; 0 or -ENOMEM.
int local_attach_files(struct skbuff *skb, struct scm_fp_list *files);
// The buffer's files: a duplicate when peeking, else taken off the buffer.
struct scm_fp_list *local_take_files(struct skbuff *skb, bool peek);
void local_recv_finish(struct socket *sock, struct msghdr *msg, struct local_recv *rcv);
void local_files_put(struct local_buffer_info *info);
int unix_net_max_dgram_qlen(struct net_namespace *net);

// The collector: passings of local sockets in flight, and the search for
// cycles that nobody can receive any more.
void local_mark_inflight(struct file *file);
void local_unmark_inflight(struct file *file);
bool local_inflight_any(void);
// Senders wait while a collection runs.
void local_gc_wait(void);
void local_collect_garbage(void);
// Told of each close of a local socket's descriptor before its reference goes.
void local_collect_on_close(struct file *file);

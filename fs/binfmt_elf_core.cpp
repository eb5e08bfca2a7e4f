// The ELF core writer: the dying process's threads as notes and its
// mappings as loadable segments, written plain or as one gzip stream.
// One writer serves 64-bit and 32-bit processes; core_class64 and
// core_class32 hold all that differs.
#include <quarn/binfmts.h>
#include <quarn/coredump.h>
#include <quarn/crc32.h>
#include <quarn/deflate.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/jiffies.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/nsproxy.h>
#include <quarn/pagevec.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/uaccess.h>
#include <asm/ptrace.h>
#include <quarn/regset.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/vmalloc.h>
#include <asm/compat.h>
#include <asm/thread_info.h>

namespace {

struct elf_prstatus {
	s32 si_signo, si_code, si_errno;
	s16 cursig;
	u16 pad0;
	u64 sigpend, sighold;
	s32 pid, ppid, pgrp, sid;
	struct timeval utime, stime, cutime, cstime;
	struct user_regs_struct regs;
	s32 fpvalid;
	s32 pad1;
};
static_assert(sizeof(elf_prstatus) == 336 && __builtin_offsetof(elf_prstatus, regs) == 112);

struct elf_prpsinfo {
	u8 state, sname, zomb;
	s8 nice;
	u32 pad;
	u64 flag;
	u32 uid, gid;
	s32 pid, ppid, pgrp, sid;
	char fname[16];
	char psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 136 && __builtin_offsetof(elf_prpsinfo, fname) == 40);

// A 32-bit task's records, as i386 debuggers read them.
struct elf_prstatus32 {
	s32 si_signo, si_code, si_errno;
	s16 cursig;
	u16 pad0;
	u32 sigpend, sighold;
	s32 pid, ppid, pgrp, sid;
	struct compat_timeval utime, stime, cutime, cstime;
	struct user_regs_struct32 regs;
	s32 fpvalid;
};
static_assert(sizeof(elf_prstatus32) == 144 && __builtin_offsetof(elf_prstatus32, sigpend) == 16 &&
	      __builtin_offsetof(elf_prstatus32, utime) == 40 && __builtin_offsetof(elf_prstatus32, regs) == 72 &&
	      __builtin_offsetof(elf_prstatus32, fpvalid) == 140);

struct elf_prpsinfo32 {
	u8 state, sname, zomb;
	s8 nice;
	u32 flag;
	u16 uid, gid;
	s32 pid, ppid, pgrp, sid;
	char fname[16];
	char psargs[80];
};
static_assert(sizeof(elf_prpsinfo32) == 124 && __builtin_offsetof(elf_prpsinfo32, uid) == 8 &&
	      __builtin_offsetof(elf_prpsinfo32, pid) == 12 && __builtin_offsetof(elf_prpsinfo32, fname) == 28 &&
	      __builtin_offsetof(elf_prpsinfo32, psargs) == 44);

void set_time(struct timeval *tv, unsigned long j) { jiffies_to_timeval(j, tv); }
void set_time(struct compat_timeval *tv, unsigned long j)
{
	struct timeval wide;
	jiffies_to_timeval(j, &wide);
	tv->tv_sec = (compat_time_t)wide.tv_sec;
	tv->tv_usec = (s32)wide.tv_usec;
}

// What the two widths of core differ in; the writer is the same.
struct core_class64 {
	using ehdr = struct elf64_hdr;
	using phdr = struct elf64_phdr;
	using prstatus = elf_prstatus;
	using prpsinfo = elf_prpsinfo;
	using aux_word = unsigned long;
	static constexpr u8 elf_class = 2;
	static void regs_of_thread(struct task_struct *t, prstatus *s)
	{
		(void)general_regs_get(t, nullptr, 0, sizeof(s->regs), &s->regs);
	}
	static void regs_of_dumper(struct task_struct *, const struct entry_regs *regs, prstatus *s)
	{
		memcpy(&s->regs, regs, sizeof(*regs));
	}
	static u32 id(u32 v) { return v; }
};

struct core_class32 {
	using ehdr = struct elf32_hdr;
	using phdr = struct elf32_phdr;
	using prstatus = elf_prstatus32;
	using prpsinfo = elf_prpsinfo32;
	using aux_word = u32;
	static constexpr u8 elf_class = 1;
	static void regs_of_thread(struct task_struct *t, prstatus *s)
	{
		(void)general_regs32_get(t, nullptr, 0, sizeof(s->regs), &s->regs);
	}
	static void regs_of_dumper(struct task_struct *t, const struct entry_regs *regs, prstatus *s)
	{
		ia32_regs_of_frame(t, regs, &s->regs);
	}
	// Ids beyond 16 bits read as the overflow id.
	static u16 id(u32 v) { return high2lowuid(v); }
};

struct core_note {
	const char *name;
	u32 type;
	u32 size;
	const void *data;
};

// Register sets after the general one in the largest view (i386: FSAVE,
// FXSAVE, TLS).
constexpr unsigned max_sets = 3;

template <class C> struct thread_notes {
	struct task_struct *task;
	typename C::prstatus prstatus;
	core_note sets[max_sets]; // each set that is active, its data allocated
	int nsets;
	thread_notes *next;
};

// The thread's register sets after the general one, each as a note when
// it has a note type, is active and reads; false when memory ran out.
template <class C> bool fill_set_notes(thread_notes<C> *t, struct entry_regs *dumper_regs)
{
	const struct user_regset_view *view = task_user_regset_view(t->task);
	for (unsigned i = 1; i < view->n && t->nsets < (int)max_sets; i++) {
		const struct user_regset *rs = &view->regsets[i];
		if (!rs->core_note_type || (rs->active && rs->active(t->task, rs) <= 0))
			continue;
		const unsigned size = rs->n * rs->size;
		void *data = kmalloc(size, GFP_KERNEL);
		if (!data)
			return false;
		const bool fp = rs->core_note_type == NT_PRFPREG;
		// A 32-bit dumper's own environment is taken the way its format does.
		const bool got = C::elf_class == 1 && fp && dumper_regs ? dump_fpu(dumper_regs, (struct i387_env *)data) == 1
									 : rs->get(t->task, rs, 0, size, data) == 0;
		if (!got) {
			kfree(data);
			continue;
		}
		if (fp)
			t->prstatus.fpvalid = 1;
		t->sets[t->nsets++] = {fp ? "CORE" : "QUARN", rs->core_note_type, size, data};
	}
	return true;
}

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }
size_t elf_note_size(const core_note &n) { return 12 + align4(strlen(n.name) + 1) + align4(n.size); }

// Where the bytes go: straight to the file, or through the compressor.
struct core_out {
	struct file *file;
	bool gzip;
	unsigned long offset; // of the uncompressed file
	// The compressed form's state.
	struct deflate_stream stream;
	u32 crc;
	u8 *zeros;
	u8 *out_buffer;
	bool failed;
};

constexpr unsigned out_size = 40960;

bool core_write(struct file *file, const void *buf, size_t len)
{
	return file->f_op->write(file, (const char *)buf, len, &file->f_pos) == (ssize_t)len;
}

bool drain(core_out *o, int flush)
{
	for (;;) {
		o->stream.next_out = o->out_buffer;
		o->stream.avail_out = out_size;
		int r = raw_deflate(&o->stream, flush);
		size_t made = out_size - o->stream.avail_out;
		if (made && !core_write(o->file, o->out_buffer, made))
			return false;
		if (r == DEFLATE_STREAM_END)
			return true;
		if (r != DEFLATE_OK)
			return r == DEFLATE_BUF_ERROR && flush != DEFLATE_FINISH;
		if (flush != DEFLATE_FINISH && !o->stream.avail_in && !made)
			return true;
		if (flush == DEFLATE_FINISH && !made)
			return true;
	}
}

bool put(core_out *o, const void *buf, size_t len)
{
	if (o->failed)
		return false;
	if (!o->gzip) {
		o->failed = !core_write(o->file, buf, len);
	} else {
		o->crc = crc32_le(o->crc, (const unsigned char *)buf, len);
		o->stream.next_in = (const u8 *)buf;
		o->stream.avail_in = (unsigned)len;
		o->failed = !drain(o, DEFLATE_NO_FLUSH);
	}
	if (!o->failed)
		o->offset += len;
	return !o->failed;
}

// Zeros: a seek of the plain file where it can, else written out.
bool core_seek(core_out *o, size_t len)
{
	if (!o->gzip && o->file->f_op->llseek && o->file->f_op->llseek != no_llseek) {
		if (o->file->f_op->llseek(o->file, (loff_t)len, 1) < 0)
			return o->failed = true, false;
		o->offset += len;
		return true;
	}
	while (len) {
		size_t n = len < PAGE_SIZE ? len : PAGE_SIZE;
		if (!put(o, o->zeros, n))
			return false;
		len -= n;
	}
	return true;
}

bool core_align(core_out *o) { return core_seek(o, align4(o->offset) - o->offset); }

bool elf_write_note(core_out *o, const core_note &n)
{
	u32 hdr[3] = {(u32)strlen(n.name) + 1, n.size, n.type};
	return put(o, hdr, sizeof(hdr)) && put(o, n.name, hdr[0]) && core_align(o) && put(o, n.data, n.size) &&
	       core_align(o);
}

unsigned long mm_core_filter(unsigned long flags, int bit) { return flags & (1ul << bit); }

template <class S> void fill_times(struct task_struct *t, S *s)
{
	u64 ut = t->utime, st = t->stime;
	if (thread_group_leader(t)) {
		ut += t->signal->utime;
		st += t->signal->stime;
	}
	set_time(&s->utime, (unsigned long)ut);
	set_time(&s->stime, (unsigned long)st);
	set_time(&s->cutime, (unsigned long)t->signal->cutime);
	set_time(&s->cstime, (unsigned long)t->signal->cstime);
}

template <class C> void fill_prstatus(struct task_struct *t, long signr, typename C::prstatus *s)
{
	struct pid_namespace *ns = current->nsproxy->pid_ns;
	memset(s, 0, sizeof(*s));
	s->si_signo = (s32)signr;
	s->cursig = (s16)signr;
	s->sigpend = (decltype(s->sigpend))t->pending.signal;
	s->sighold = (decltype(s->sighold))t->blocked;
	s->pid = task_pid_nr_ns(t, ns);
	s->ppid = task_tgid_nr_ns(t->real_parent, ns);
	s->pgrp = task_pgrp_nr_ns(t, ns);
	s->sid = task_session_nr_ns(t, ns);
	fill_times(t, s);
	C::regs_of_thread(t, s);
}

template <class C> void fill_prpsinfo(struct task_struct *leader, struct mm_struct *mm, typename C::prpsinfo *p)
{
	struct pid_namespace *ns = current->nsproxy->pid_ns;
	memset(p, 0, sizeof(*p));
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= sizeof(p->psargs))
		len = sizeof(p->psargs) - 1;
	if (copy_from_user(p->psargs, (const void *)mm->arg_start, len))
		len = 0;
	for (unsigned long i = 0; i < len; i++)
		if (!p->psargs[i])
			p->psargs[i] = ' ';
	p->psargs[len] = 0;
	unsigned i = 0;
	for (long st = leader->state; st && !(st & 1); st >>= 1)
		i++;
	p->state = leader->state ? (u8)(i + 1) : 0;
	p->sname = p->state > 5 ? '.' : "RSDTZW"[p->state];
	p->zomb = p->sname == 'Z';
	p->nice = (s8)task_nice(leader);
	p->flag = (decltype(p->flag))leader->flags;
	p->uid = C::id(leader->uid);
	p->gid = C::id(leader->gid);
	p->pid = task_pid_nr_ns(leader, ns);
	p->ppid = task_tgid_nr_ns(leader->real_parent, ns);
	p->pgrp = task_pgrp_nr_ns(leader, ns);
	p->sid = task_session_nr_ns(leader, ns);
	memcpy(p->fname, leader->comm, sizeof(p->fname));
}

// The writer's notes, in file order, into notes (room for all); the count.
template <class C>
int list_notes(thread_notes<C> *threads, typename C::prpsinfo *psinfo, const void *auxv, u32 auxv_size,
	       core_note *notes)
{
	int n = 0;
	for (thread_notes<C> *t = threads; t; t = t->next) {
		notes[n++] = {"CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus};
		if (t == threads) {
			notes[n++] = {"CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo};
			notes[n++] = {"CORE", NT_AUXV, auxv_size, auxv};
		}
		for (int i = 0; i < t->nsets; i++)
			notes[n++] = t->sets[i];
	}
	return n;
}

} // namespace

unsigned long core_vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	if (vma->vm_flags & VM_ALWAYSDUMP)
		return vma->vm_end - vma->vm_start;
	if (vma->vm_flags & (VM_IO | VM_RESERVED))
		return 0;
	const unsigned long whole = vma->vm_end - vma->vm_start;
	if (vma->vm_flags & VM_SHARED) {
		if (core_dump_shm)
			return whole;
		bool unlinked = vma->vm_file && vma->vm_file->f_path.dentry->d_inode->i_nlink == 0;
		return mm_core_filter(mm_flags, unlinked ? 3 : 5) ? whole : 0;
	}
	if (vma->anon_vma && mm_core_filter(mm_flags, 2))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (mm_core_filter(mm_flags, 4))
		return whole;
	if (mm_core_filter(mm_flags, 6) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		u32 word;
		if (!copy_from_user(&word, (const void *)vma->vm_start, sizeof(word)) && word == 0x464c457f)
			return PAGE_SIZE;
	}
	return 0;
}

namespace {

// Lists the threads the dump shows, the dumper first, each with its
// status and register sets. False when memory runs out; what was listed
// stays on threads for the caller to free.
template <class C>
bool gather_threads(thread_notes<C> *threads, struct task_struct *tsk, long signr, struct entry_regs *regs,
		    int *nthreads)
{
	struct mm_struct *mm = tsk->mm;
	threads->task = tsk;
	for (struct core_thread *ct = mm->core_state ? mm->core_state->dumper.next : nullptr; ct; ct = ct->next) {
		auto *t = (thread_notes<C> *)kzalloc(sizeof(thread_notes<C>), GFP_KERNEL);
		if (!t)
			return false;
		t->task = ct->task;
		t->next = threads->next;
		threads->next = t;
		(*nthreads)++;
	}
	for (thread_notes<C> *t = threads; t; t = t->next) {
		fill_prstatus<C>(t->task, signr, &t->prstatus);
		if (t->task == tsk)
			C::regs_of_dumper(tsk, regs, &t->prstatus);
		if (!fill_set_notes<C>(t, t->task == tsk ? regs : nullptr))
			return false;
	}
	return true;
}

// The status note is built from the first set: a view that does not
// start with it cannot be dumped.
bool core_view_usable(struct task_struct *tsk)
{
	const struct user_regset_view *view = task_user_regset_view(tsk);
	unsigned typed = 0;
	for (unsigned i = 0; i < view->n; i++)
		typed += view->regsets[i].core_note_type != 0;
	if (!typed || view->regsets[0].core_note_type != NT_PRSTATUS) {
		printk(KERN_WARNING "core dump of %s: register view %s has no status set first\n", tsk->comm,
		       view->name);
		return false;
	}
	return true;
}

// The saved auxiliary vector up to and with its end pair, in the core's
// word size: its size in bytes. The saved vector holds whole words; a
// 32-bit core has them narrowed.
template <class C> u32 copy_saved_auxv(const struct mm_struct *mm, typename C::aux_word *auxv)
{
	unsigned words = 0;
	while (words < MM_SAVED_AUXV_WORDS && mm->saved_auxv[words] != AT_NULL)
		words += 2;
	words = words + 2 > MM_SAVED_AUXV_WORDS ? MM_SAVED_AUXV_WORDS : words + 2;
	for (unsigned k = 0; k < words; k++)
		auxv[k] = (typename C::aux_word)mm->saved_auxv[k];
	return words * sizeof(typename C::aux_word);
}

// The writer's zero page and, when cores are compressed, the compressor.
// False when memory runs out; the caller frees what was taken.
bool start_core_out(core_out *o, struct file *file)
{
	o->file = file;
	o->gzip = core_dump_gzip != 0;
	o->zeros = (u8 *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!o->zeros)
		return false;
	if (o->gzip) {
		o->stream.workspace = vmalloc(raw_deflate_workspace_size(-15, 6));
		o->out_buffer = (u8 *)vmalloc(out_size);
		if (!o->stream.workspace || !o->out_buffer || raw_deflate_init(&o->stream, 7, -15, 6))
			return false;
		o->crc = 0xffffffff;
	}
	return true;
}

// What the dump may still write: the bytes counted so far against the
// limit on the core's size.
struct core_budget {
	unsigned long size, limit;
};

// Writes len bytes while the budget lasts; false once it is spent or a
// write fails.
bool put_counted(core_out *o, core_budget *b, const void *buf, size_t len)
{
	b->size += len;
	return b->size <= b->limit && put(o, buf, len);
}

// The mappings the dump walks: the task's, then the gate area.
struct vm_area_struct *next_core_vma(struct vm_area_struct *v, struct vm_area_struct *gate)
{
	return v == gate ? nullptr : (v->vm_next ? v->vm_next : gate);
}

// The ELF header of a core of segs mappings and the note segment.
template <class C> void fill_core_header(typename C::ehdr *eh, struct task_struct *tsk, int segs)
{
	memcpy(eh->e_ident, ELF_MAGIC, 4);
	eh->e_ident[4] = C::elf_class;
	eh->e_ident[5] = 1; // little-endian
	eh->e_ident[6] = 1;
	eh->e_type = ET_CORE;
	eh->e_machine = task_user_regset_view(tsk)->e_machine;
	eh->e_version = 1;
	eh->e_phoff = sizeof(*eh);
	eh->e_flags = task_user_regset_view(tsk)->e_flags;
	eh->e_ehsize = sizeof(*eh);
	eh->e_phentsize = sizeof(typename C::phdr);
	eh->e_phnum = (u16)(segs + 1);
}

// Writes the program headers: the notes at notes_at, then one PT_LOAD per
// mapping from first, their data from data_at on. False when the budget
// or the file runs out.
template <class C>
bool put_core_phdrs(core_out *o, core_budget *b, struct mm_struct *mm, struct vm_area_struct *first,
		    struct vm_area_struct *gate, unsigned long notes_at, size_t notes_size, unsigned long data_at)
{
	typename C::phdr ph = {};
	ph.p_type = PT_NOTE;
	ph.p_offset = notes_at;
	ph.p_filesz = notes_size;
	bool ok = put_counted(o, b, &ph, sizeof(ph));
	unsigned long offset = data_at;
	for (struct vm_area_struct *v = first; ok && v; v = next_core_vma(v, gate)) {
		ph = {};
		ph.p_type = PT_LOAD;
		ph.p_offset = offset;
		ph.p_vaddr = v->vm_start;
		ph.p_filesz = core_vma_dump_size(v, mm->mm_flags);
		ph.p_memsz = v->vm_end - v->vm_start;
		ph.p_flags = ((v->vm_flags & VM_READ) ? PF_R : 0) | ((v->vm_flags & VM_WRITE) ? PF_W : 0) |
			     ((v->vm_flags & VM_EXEC) ? PF_X : 0);
		ph.p_align = PAGE_SIZE;
		offset += ph.p_filesz;
		ok = put_counted(o, b, &ph, sizeof(ph));
	}
	return ok;
}

// Writes the dumped part of every mapping, a page at a time; a page that
// cannot be had or is the zero page is written as zeros. False when the
// budget or the file runs out.
bool put_core_pages(core_out *o, core_budget *b, struct task_struct *tsk, struct vm_area_struct *first,
		    struct vm_area_struct *gate)
{
	struct mm_struct *mm = tsk->mm;
	bool ok = true;
	for (struct vm_area_struct *v = first; ok && v; v = next_core_vma(v, gate)) {
		unsigned long end = v->vm_start + core_vma_dump_size(v, mm->mm_flags);
		for (unsigned long addr = v->vm_start; ok && addr < end; addr += PAGE_SIZE) {
			struct page *page;
			struct vm_area_struct *pv;
			if (get_user_pages(tsk, mm, addr, 1, 0, 1, &page, &pv) <= 0) {
				ok = core_seek(o, PAGE_SIZE) || o->gzip;
				continue;
			}
			if (page == virt_to_page(empty_zero_page)) {
				put_page(page);
				ok = core_seek(o, PAGE_SIZE) || o->gzip;
				continue;
			}
			ok = put_counted(o, b, page_address(page), PAGE_SIZE);
			put_page(page);
		}
	}
	return ok;
}

// Writes the whole core through o: (the gzip header,) the ELF header, the
// program headers, the notes, the pages (and the gzip trailer), stopping
// where the limit or the file gives out.
template <class C>
void put_core(core_out *o, typename C::ehdr *eh, struct task_struct *tsk, struct vm_area_struct *gate, int segs,
	      const core_note *notes, int nnotes, size_t notes_size, unsigned long limit)
{
	kernel_limit_guard kernel_buffers;
	core_budget b = {0, limit};
	if (o->gzip) {
		static const u8 gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
		b.size = sizeof(gzip_header);
		if (!core_write(o->file, gzip_header, sizeof(gzip_header)))
			o->failed = true;
	}
	fill_core_header<C>(eh, tsk, segs);
	const unsigned long notes_at = sizeof(*eh) + sizeof(typename C::phdr) * (segs + 1);
	unsigned long data_at = (notes_at + notes_size + PAGE_SIZE - 1) & PAGE_MASK;
	struct vm_area_struct *first = tsk->mm->vma_list ? tsk->mm->vma_list : gate;
	bool ok = put_counted(o, &b, eh, sizeof(*eh)) &&
		  put_core_phdrs<C>(o, &b, tsk->mm, first, gate, notes_at, notes_size, data_at);
	for (int i = 0; ok && i < nnotes; i++)
		ok = elf_write_note(o, notes[i]);
	ok = ok && core_seek(o, data_at - o->offset);
	if (ok)
		(void)put_core_pages(o, &b, tsk, first, gate);
	if (o->gzip) {
		o->stream.avail_in = 0;
		(void)drain(o, DEFLATE_FINISH);
		(void)raw_deflate_end(&o->stream);
		u32 trailer[2] = {~o->crc, (u32)o->stream.total_in};
		(void)core_write(o->file, trailer, sizeof(trailer));
	}
}

// Dumps the calling task's core into file, at most limit bytes of it:
// the threads' notes, then the mappings. 1 when the dump was begun, 0 when
// memory for it ran out first.
template <class C> int write_core(long signr, struct entry_regs *regs, struct file *file, unsigned long limit)
{
	using thread_notes = ::thread_notes<C>;
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *gate = gate_vma_of_task(tsk);
	const int segs = mm->map_count + (gate ? 1 : 0);
	auto *eh = (typename C::ehdr *)kzalloc(sizeof(typename C::ehdr), GFP_KERNEL);
	if (!eh)
		return 0;

	thread_notes *threads = (thread_notes *)kzalloc(sizeof(thread_notes), GFP_KERNEL);
	auto *psinfo = (typename C::prpsinfo *)kzalloc(sizeof(typename C::prpsinfo), GFP_KERNEL);
	core_note *notes = nullptr;
	int nthreads = 1, nnotes = 0;
	size_t notes_size = 0;
	u32 auxv_size = 0;
	typename C::aux_word auxv[MM_SAVED_AUXV_WORDS];
	core_out o = {};
	int ret = 0;
	if (!core_view_usable(tsk))
		goto out_free;
	if (!threads || !psinfo || !gather_threads<C>(threads, tsk, signr, regs, &nthreads))
		goto out_free;
	fill_prpsinfo<C>(tsk->group_leader, mm, psinfo);
	auxv_size = copy_saved_auxv<C>(mm, auxv);
	notes = (core_note *)kzalloc(sizeof(core_note) * ((1 + max_sets) * nthreads + 2), GFP_KERNEL);
	if (!notes)
		goto out_free;
	nnotes = list_notes<C>(threads, psinfo, auxv, auxv_size, notes);
	for (int i = 0; i < nnotes; i++)
		notes_size += elf_note_size(notes[i]);
	if (!start_core_out(&o, file))
		goto out_free;
	ret = 1;
	tsk->flags |= TASK_DUMPCORE;
	put_core<C>(&o, eh, tsk, gate, segs, notes, nnotes, notes_size, limit);
out_free:
	if (o.gzip) {
		vfree(o.stream.workspace);
		vfree(o.out_buffer);
	}
	kfree(o.zeros);
	kfree(notes);
	while (threads) {
		thread_notes *next = threads->next;
		for (int i = 0; i < threads->nsets; i++)
			kfree(threads->sets[i].data);
		kfree(threads);
		threads = next;
	}
	kfree(psinfo);
	kfree(eh);
	return ret;
}

} // namespace

int elf_write_core(long signr, struct entry_regs *regs, struct file *file, unsigned long limit)
{
	return write_core<core_class64>(signr, regs, file, limit);
}

int compat_elf_write_core(long signr, struct entry_regs *regs, struct file *file, unsigned long limit)
{
	return write_core<core_class32>(signr, regs, file, limit);
}

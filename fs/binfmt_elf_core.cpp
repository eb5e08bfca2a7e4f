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
	static constexpr bool dumper_regs_of_frame = false;
	static void regs_of_dumper(struct task_struct *, const struct entry_regs *, prstatus *) {}
	static u32 id(u32 v) { return v; }
};

struct core_class32 {
	using ehdr = struct elf32_hdr;
	using phdr = struct elf32_phdr;
	using prstatus = elf_prstatus32;
	using prpsinfo = elf_prpsinfo32;
	using aux_word = u32;
	static constexpr u8 elf_class = 1;
	// The running dumper's selectors are live, not yet saved where the
	// set reads them.
	static constexpr bool dumper_regs_of_frame = true;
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

// A set that keeps some of its state outside the task (in user memory,
// say) puts it back before the dump reads it.
void regset_writeback(struct task_struct *t, const struct user_regset *rs)
{
	if (rs->writeback)
		(void)rs->writeback(t, rs, 1);
}

// The thread's register sets after the general one, each as a note when
// it has a note type, is active and reads; false when memory ran out.
template <class C> bool fill_set_notes(thread_notes<C> *t, struct entry_regs *dumper_regs)
{
	const struct user_regset_view *view = task_user_regset_view(t->task);
	for (unsigned i = 1; i < view->n && t->nsets < (int)max_sets; i++) {
		const struct user_regset *rs = &view->regsets[i];
		regset_writeback(t->task, rs);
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

bool core_write(struct file *file, const void *buf, size_t len)
{
	return file->f_op->write(file, (const char *)buf, len, &file->f_pos) == (ssize_t)len;
}

// The plain core's file and how far into it the writer is: a pipe's
// position does not move as it is written.
struct core_file {
	struct file *file;
	unsigned long offset;
};

bool core_put(core_file *cf, const void *buf, size_t len)
{
	if (!core_write(cf->file, buf, len))
		return false;
	cf->offset += len;
	return true;
}

bool core_seek(core_file *cf, size_t len)
{
	struct file *file = cf->file;
	if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
		if (file->f_op->llseek(file, (loff_t)len, 1) < 0)
			return false;
		cf->offset += len;
		return true;
	}
	while (len) {
		size_t n = len < PAGE_SIZE ? len : PAGE_SIZE;
		if (!core_put(cf, empty_zero_page, n))
			return false;
		len -= n;
	}
	return true;
}

bool core_align(core_file *cf) { return core_seek(cf, align4(cf->offset) - cf->offset); }

bool elf_write_note(core_file *cf, const core_note &n)
{
	u32 hdr[3] = {(u32)strlen(n.name) + 1, n.size, n.type};
	return core_put(cf, hdr, sizeof(hdr)) && core_put(cf, n.name, hdr[0]) && core_align(cf) &&
	       core_put(cf, n.data, n.size) && core_align(cf);
}

// The compressed writer's state; the stream's input count is the offset
// in the uncompressed core.
struct gzip_core_stream {
	struct deflate_stream stream;
	u32 crc;
	u8 *zero_buffer;
	unsigned zero_size;
	unsigned out_size;
	u8 *out_buffer;
};

constexpr unsigned gzip_out_pages = 16;

// Compresses len bytes into the file; false when a write fell short or
// the encoder failed, so the bytes are not in the stream.
bool gzip_dump_write(struct file *file, const void *data, size_t len, gzip_core_stream *gz)
{
	gz->crc = crc32_le(gz->crc, (const unsigned char *)data, len);
	gz->stream.next_in = (const u8 *)data;
	gz->stream.avail_in = (unsigned)len;
	bool ok = true;
	size_t made;
	do {
		gz->stream.next_out = gz->out_buffer;
		gz->stream.avail_out = gz->out_size;
		const int r = raw_deflate(&gz->stream, DEFLATE_NO_FLUSH);
		made = gz->out_size - gz->stream.avail_out;
		if (r == DEFLATE_OK)
			ok = !made || core_write(file, gz->out_buffer, made);
		else if (r != DEFLATE_BUF_ERROR)
			ok = false;
	} while (made && ok);
	return ok && !gz->stream.avail_in;
}

// len zeros into the stream, from the zero buffer.
bool gzip_dump_zeros(struct file *file, size_t len, gzip_core_stream *gz)
{
	while (len) {
		const size_t n = len < gz->zero_size ? len : gz->zero_size;
		if (!gzip_dump_write(file, gz->zero_buffer, n, gz))
			return false;
		len -= n;
	}
	return true;
}

bool gzip_write_note(struct file *file, const core_note &n, gzip_core_stream *gz)
{
	u32 hdr[3] = {(u32)strlen(n.name) + 1, n.size, n.type};
	auto pad = [&] { return gzip_dump_zeros(file, align4(gz->stream.total_in) - gz->stream.total_in, gz); };
	return gzip_dump_write(file, hdr, sizeof(hdr), gz) && gzip_dump_write(file, n.name, hdr[0], gz) && pad() &&
	       gzip_dump_write(file, n.data, n.size, gz) && pad();
}

// Ends the stream: what the encoder still holds, then the trailer.
void gzip_finish(struct file *file, gzip_core_stream *gz)
{
	gz->stream.avail_in = 0;
	for (;;) {
		gz->stream.next_out = gz->out_buffer;
		gz->stream.avail_out = gz->out_size;
		const int r = raw_deflate(&gz->stream, DEFLATE_FINISH);
		if (r != DEFLATE_OK && r != DEFLATE_STREAM_END)
			break;
		const size_t made = gz->out_size - gz->stream.avail_out;
		if (made && !core_write(file, gz->out_buffer, made))
			break;
		if (r == DEFLATE_STREAM_END || !made)
			break;
	}
	(void)raw_deflate_end(&gz->stream);
	u32 trailer[2] = {~gz->crc, (u32)gz->stream.total_in};
	(void)core_write(file, trailer, sizeof(trailer));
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
}

template <class C> void fill_prpsinfo(struct task_struct *leader, struct mm_struct *mm, typename C::prpsinfo *p)
{
	struct pid_namespace *ns = current->nsproxy->pid_ns;
	memset(p, 0, sizeof(*p));
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= sizeof(p->psargs))
		len = sizeof(p->psargs) - 1;
	// Unreadable arguments leave the whole record empty.
	if (copy_from_user(p->psargs, (const void *)mm->arg_start, len)) {
		memset(p->psargs, 0, sizeof(p->psargs));
		return;
	}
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

// The mappings the dump walks: the task's, then the gate area.
struct vm_area_struct *next_core_vma(struct vm_area_struct *v, struct vm_area_struct *gate)
{
	return v == gate ? nullptr : (v->vm_next ? v->vm_next : gate);
}

// What the notes are made of, and the ELF header, for one dump.
template <class C> struct core_note_info {
	typename C::ehdr *eh;
	thread_notes<C> *threads;
	typename C::prpsinfo *psinfo;
	typename C::aux_word auxv[MM_SAVED_AUXV_WORDS];
	core_note *notes; // in file order
	int nnotes;
	size_t size; // of all notes in the file
};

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

// The threads the dump shows, the dumper first, each with its status
// and register sets; the process record and the auxiliary vector. False
// when it cannot be made; what was made stays for free_note_info.
template <class C>
bool fill_note_info(core_note_info<C> *info, struct task_struct *tsk, int segs, long signr, struct entry_regs *regs)
{
	struct mm_struct *mm = tsk->mm;
	if (!core_view_usable(tsk))
		return false;
	info->psinfo = (typename C::prpsinfo *)kzalloc(sizeof(typename C::prpsinfo), GFP_KERNEL);
	if (!info->psinfo)
		return false;
	fill_core_header<C>(info->eh, tsk, segs);
	info->threads = (thread_notes<C> *)kzalloc(sizeof(thread_notes<C>), GFP_KERNEL);
	if (!info->threads)
		return false;
	info->threads->task = tsk;
	int nthreads = 1;
	for (struct core_thread *ct = mm->core_state ? mm->core_state->dumper.next : nullptr; ct; ct = ct->next) {
		auto *t = (thread_notes<C> *)kzalloc(sizeof(thread_notes<C>), GFP_KERNEL);
		if (!t)
			return false;
		t->task = ct->task;
		t->next = info->threads->next;
		info->threads->next = t;
		nthreads++;
	}
	for (thread_notes<C> *t = info->threads; t; t = t->next) {
		const struct user_regset *general = &task_user_regset_view(t->task)->regsets[0];
		fill_prstatus<C>(t->task, signr, &t->prstatus);
		if (t->task == tsk && C::dumper_regs_of_frame)
			C::regs_of_dumper(tsk, regs, &t->prstatus);
		else
			(void)general->get(t->task, general, 0, sizeof(t->prstatus.regs), &t->prstatus.regs);
		regset_writeback(t->task, general);
		if (!fill_set_notes<C>(t, t->task == tsk ? regs : nullptr))
			return false;
	}
	fill_prpsinfo<C>(tsk->group_leader, mm, info->psinfo);
	const u32 auxv_size = copy_saved_auxv<C>(mm, info->auxv);
	info->notes = (core_note *)kzalloc(sizeof(core_note) * ((1 + max_sets) * nthreads + 2), GFP_KERNEL);
	if (!info->notes)
		return false;
	info->nnotes = list_notes<C>(info->threads, info->psinfo, info->auxv, auxv_size, info->notes);
	for (int i = 0; i < info->nnotes; i++)
		info->size += elf_note_size(info->notes[i]);
	return true;
}

template <class C> void free_note_info(core_note_info<C> *info)
{
	kfree(info->notes);
	while (thread_notes<C> *t = info->threads) {
		info->threads = t->next;
		for (int i = 0; i < t->nsets; i++)
			kfree(t->sets[i].data);
		kfree(t);
	}
	kfree(info->psinfo);
}

// Where a dump's parts lie in the uncompressed file.
template <class C> struct core_layout {
	struct vm_area_struct *gate, *first;
	int segs;		 // mappings, the gate area with them
	unsigned long notes_at;	 // the notes' offset
	unsigned long data_at;	 // the first page's
};

template <class C> core_layout<C> core_layout_of(struct task_struct *tsk)
{
	core_layout<C> l;
	l.gate = gate_vma_of_task(tsk);
	l.first = tsk->mm->vma_list ? tsk->mm->vma_list : l.gate;
	l.segs = tsk->mm->map_count + (l.gate ? 1 : 0);
	l.notes_at = sizeof(typename C::ehdr) + sizeof(typename C::phdr) * (l.segs + 1);
	return l;
}

// Gives put each program header in turn: the notes, then one PT_LOAD per
// mapping; false as soon as put does.
template <class C, class Put>
bool put_core_phdrs(const core_layout<C> &l, struct mm_struct *mm, size_t notes_size, Put put)
{
	typename C::phdr ph = {};
	ph.p_type = PT_NOTE;
	ph.p_offset = l.notes_at;
	ph.p_filesz = notes_size;
	if (!put(&ph, sizeof(ph)))
		return false;
	unsigned long offset = l.data_at;
	for (struct vm_area_struct *v = l.first; v; v = next_core_vma(v, l.gate)) {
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
		if (!put(&ph, sizeof(ph)))
			return false;
	}
	return true;
}

// Walks the dumped part of every mapping a page at a time: page(data) for
// a page that is there, skip() for one that cannot be had or is the zero
// page; stops as soon as either says false.
template <class C, class Page, class Skip>
void put_core_pages(const core_layout<C> &l, struct task_struct *tsk, Page page_out, Skip skip)
{
	struct mm_struct *mm = tsk->mm;
	for (struct vm_area_struct *v = l.first; v; v = next_core_vma(v, l.gate)) {
		const unsigned long end = v->vm_start + core_vma_dump_size(v, mm->mm_flags);
		for (unsigned long addr = v->vm_start; addr < end; addr += PAGE_SIZE) {
			struct page *page;
			struct vm_area_struct *pv;
			bool ok;
			if (get_user_pages(tsk, mm, addr, 1, 0, 1, &page, &pv) <= 0) {
				ok = skip();
			} else if (page == virt_to_page(empty_zero_page)) {
				put_page(page);
				ok = skip();
			} else {
				ok = page_out(page_address(page));
				put_page(page);
			}
			if (!ok)
				return;
		}
	}
}

// The core as it is, into file: the ELF header, the program headers and
// the pages count against limit; a page not written is seeked over.
template <class C>
void elf_write_plain(struct file *file, const core_note_info<C> &info, const core_layout<C> &l,
		     struct task_struct *tsk, unsigned long limit)
{
	core_file cf = {file, 0};
	unsigned long size = 0;
	auto counted = [&](const void *buf, size_t len) {
		size += len;
		return size <= limit && core_put(&cf, buf, len);
	};
	if (!counted(info.eh, sizeof(*info.eh)) || !put_core_phdrs<C>(l, tsk->mm, info.size, counted))
		return;
	for (int i = 0; i < info.nnotes; i++)
		if (!elf_write_note(&cf, info.notes[i]))
			return;
	if (!core_seek(&cf, l.data_at - cf.offset))
		return;
	put_core_pages<C>(
	    l, tsk, [&](const void *data) { return counted(data, PAGE_SIZE); },
	    [&] { return core_seek(&cf, PAGE_SIZE); });
}

// The same bytes as one gzip stream: the header, the deflated core with
// every page not there as zeros, the check and the length. The limit
// counts as for the plain core, the gzip header with it.
template <class C>
void elf_write_gzip(struct file *file, gzip_core_stream *gz, const core_note_info<C> &info,
		    const core_layout<C> &l, struct task_struct *tsk, unsigned long limit)
{
	static const u8 gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	unsigned long size = sizeof(gzip_header);
	auto counted = [&](const void *buf, size_t len) {
		size += len;
		return size <= limit && gzip_dump_write(file, buf, len, gz);
	};
	bool ok = core_write(file, gzip_header, sizeof(gzip_header)) && counted(info.eh, sizeof(*info.eh)) &&
		  put_core_phdrs<C>(l, tsk->mm, info.size, counted);
	for (int i = 0; ok && i < info.nnotes; i++)
		ok = gzip_write_note(file, info.notes[i], gz);
	ok = ok && gzip_dump_zeros(file, l.data_at - gz->stream.total_in, gz);
	if (ok)
		put_core_pages<C>(
		    l, tsk, [&](const void *data) { return counted(data, PAGE_SIZE); },
		    [&] {
			    (void)gzip_dump_zeros(file, PAGE_SIZE, gz);
			    return true;
		    });
	gzip_finish(file, gz);
}

void free_gzip_stream(gzip_core_stream *gz)
{
	vfree(gz->stream.workspace);
	kfree(gz->zero_buffer);
	vfree(gz->out_buffer);
}

// The compressor's state: false when memory for it ran out.
bool init_gzip_stream(gzip_core_stream *gz)
{
	const size_t work = raw_deflate_workspace_size(-15, 6);
	gz->stream.workspace = vmalloc(work);
	gz->zero_size = PAGE_SIZE;
	gz->zero_buffer = (u8 *)kzalloc(gz->zero_size, GFP_KERNEL);
	gz->out_size = 40960;
	gz->out_buffer = (u8 *)vmalloc(gzip_out_pages * PAGE_SIZE);
	gz->crc = 0xffffffff;
	if (!gz->stream.workspace || !gz->zero_buffer || !gz->out_buffer)
		return false;
	memset(gz->stream.workspace, 0, work);
	return raw_deflate_init(&gz->stream, 7, -15, 6) == DEFLATE_OK;
}

// Dumps the calling task's core into file, at most limit bytes of it,
// plain or compressed as core_dump_gzip says. 1 when the dump was begun,
// 0 when memory for it ran out first.
template <class C> int write_core(long signr, struct entry_regs *regs, struct file *file, unsigned long limit)
{
	struct task_struct *tsk = current;
	const bool gzip = core_dump_gzip != 0;
	gzip_core_stream gz = {};
	if (gzip && !init_gzip_stream(&gz)) {
		free_gzip_stream(&gz);
		return 0;
	}
	core_note_info<C> info = {};
	core_layout<C> l = core_layout_of<C>(tsk);
	info.eh = (typename C::ehdr *)kzalloc(sizeof(typename C::ehdr), GFP_KERNEL);
	const bool made = info.eh && fill_note_info<C>(&info, tsk, l.segs, signr, regs);
	if (made) {
		l.data_at = (l.notes_at + info.size + PAGE_SIZE - 1) & PAGE_MASK;
		tsk->flags |= TASK_DUMPCORE;
		kernel_limit_guard kernel_buffers;
		if (gzip)
			elf_write_gzip<C>(file, &gz, info, l, tsk, limit);
		else
			elf_write_plain<C>(file, info, l, tsk, limit);
	}
	free_note_info<C>(&info);
	kfree(info.eh);
	if (gzip)
		free_gzip_stream(&gz);
	return made ? 1 : 0;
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

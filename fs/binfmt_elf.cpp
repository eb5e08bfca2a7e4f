// ELF programs, 64-bit and 32-bit: the checks on the headers, the
// segments, the interpreter, and the first stack with its auxiliary vector.
// One procedure serves both widths; elf_class64 and elf_class32 hold all
// that differs.
#include <quarn/binfmts.h>
#include <quarn/coredump.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/pagevec.h>
#include <quarn/syspage.h>
#include <quarn/mman.h>
#include <quarn/namei.h>
#include <quarn/personality.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/random.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/desc.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

namespace {

constexpr unsigned int PF_FORKNOEXEC_BIT = 0x40;
constexpr unsigned int PF_RANDOMIZE_BIT = 0x400000;
constexpr unsigned long MMAP_PAGE_ZERO_BIT = 0x100000;

extern struct binary_format elf_binfmt_record;

struct elf_class64 {
	using ehdr = struct elf64_hdr;
	using phdr = struct elf64_phdr;
	using word = u64;
	static constexpr unsigned char elf_class = ELFCLASS64;
	static constexpr unsigned int max_phnum = ELF_MAX_PHNUM;
	static constexpr unsigned long stack_random_pages = 0x3fffff;
	static constexpr char platform[] = "x86_64";
	static bool machine_ok(u16 m) { return m == EM_X86_64; }
	static unsigned long task_size() { return TASK_SIZE_64; }
	// The shared system page sits at the stack top.
	static unsigned long stack_top() { return 0x7fffffffd000ul; }
	static struct binary_format *record() { return &elf_binfmt_record; }
	// The 64-bit switch is made at once, after the old image is gone.
	static void mark_abi_switch() { clear_thread_flag(TI_ABI_PENDING); }
	static void set_personality() { set_64bit_personality(); }
	static int setup_vdso(struct exec_request *req, int exstack) { return arch_setup_additional_pages(req, exstack); }
	static void start(struct entry_regs *regs, unsigned long entry, unsigned long sp)
	{
		clear_thread_flag(TI_IA32);
		start_thread(regs, entry, sp);
	}
};

int elf_prot(u32 flags)
{
	return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) |
	       ((flags & PF_X) ? PROT_EXEC : 0);
}

template <class C> bool bad_addr(unsigned long x) { return x >= C::task_size(); }

// The class byte keeps a file of the other width from being read with
// this width's field offsets.
template <class C> bool elf_ident_ok(const typename C::ehdr *h)
{
	return !memcmp(h->e_ident, ELF_MAGIC, 4) && h->e_ident[EI_CLASS] == C::elf_class &&
	       C::machine_ok(h->e_machine);
}

template <class C> bool elf_header_ok(const typename C::ehdr *h, struct file *file)
{
	return elf_ident_ok<C>(h) && (h->e_type == ET_EXEC || h->e_type == ET_DYN) && file->f_op &&
	       file->f_op->mmap && h->e_phentsize == sizeof(typename C::phdr) && h->e_phnum >= 1 &&
	       h->e_phnum <= C::max_phnum;
}

template <class P>
unsigned long elf_map_segment(struct file *file, unsigned long addr, const P *p, int prot, int type,
			      unsigned long total)
{
	unsigned long off = p->p_vaddr & ~PAGE_MASK;
	unsigned long size = p->p_filesz + off;
	addr &= PAGE_MASK;
	if (size < p->p_filesz || p->p_offset < off)
		return (unsigned long)-EINVAL;
	size = PAGE_ALIGN(size);
	if (!size)
		return addr;
	unsigned long pgoff = p->p_offset - off;
	if (pgoff & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long map;
	if (total) {
		total = PAGE_ALIGN(total);
		map = do_mmap_pgoff(file, addr, total, prot, type, pgoff >> PAGE_SHIFT);
		if (!IS_ERR_VALUE(map) && total > size)
			(void)do_munmap(mm, map + size, total - size);
	} else {
		map = do_mmap_pgoff(file, addr, size, prot, type, pgoff >> PAGE_SHIFT);
	}
	up_write(&mm->mmap_sem);
	return map;
}

int elf_set_heap(unsigned long start, unsigned long end)
{
	start = PAGE_ALIGN(start);
	end = PAGE_ALIGN(end);
	if (end > start) {
		down_write(&current->mm->mmap_sem);
		unsigned long addr = do_brk(start, end - start);
		up_write(&current->mm->mmap_sem);
		if (IS_ERR_VALUE(addr))
			return (int)addr;
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

int elf_clear_tail(unsigned long addr)
{
	unsigned long n = addr & ~PAGE_MASK;
	if (n && clear_user((void *)addr, PAGE_SIZE - n))
		return -EFAULT;
	return 0;
}

template <class C> struct elf_load {
	typename C::ehdr hdr, interp_hdr;
	typename C::phdr *phdrs;
	char *interp_name;
	struct file *interp;
};

// The interpreter's segments; its base, or an error as a bad address.
template <class C> unsigned long load_interp(const typename C::ehdr *h, struct file *file, unsigned long no_base)
{
	using phdr_t = typename C::phdr;
	if (!elf_header_ok<C>(h, file))
		return (unsigned long)-1;
	unsigned long size = h->e_phnum * sizeof(phdr_t);
	if (size > PAGE_SIZE)
		return (unsigned long)-1;
	auto *phdrs = (phdr_t *)kmalloc(size, GFP_KERNEL);
	if (!phdrs)
		return (unsigned long)-1;
	unsigned long err = (unsigned long)-EIO;
	unsigned long base = 0, first = 0, last = 0, file_end = 0, mem_end = 0;
	bool placed = false, any = false;
	int n = kernel_read(file, h->e_phoff, (char *)phdrs, size);
	if (n != (int)size) {
		err = n < 0 ? (unsigned long)n : (unsigned long)-EIO;
		goto out;
	}
	for (int i = 0; i < h->e_phnum; i++)
		if (phdrs[i].p_type == PT_LOAD) {
			if (!any)
				first = phdrs[i].p_vaddr & PAGE_MASK;
			last = phdrs[i].p_vaddr + phdrs[i].p_memsz;
			any = true;
		}
	err = (unsigned long)-EINVAL;
	if (!any || last <= first)
		goto out;
	for (int i = 0; i < h->e_phnum; i++) {
		const phdr_t *p = &phdrs[i];
		if (p->p_type != PT_LOAD)
			continue;
		int type = MAP_PRIVATE | MAP_DENYWRITE;
		unsigned long vaddr = p->p_vaddr;
		if (h->e_type == ET_EXEC || placed)
			type |= MAP_FIXED;
		else if (no_base && h->e_type == ET_DYN)
			base = -vaddr;
		unsigned long map = elf_map_segment(file, base + vaddr, p, elf_prot(p->p_flags), type,
						    placed ? 0 : last - first);
		if (bad_addr<C>(map)) {
			err = map;
			goto out;
		}
		if (!placed && h->e_type == ET_DYN)
			base = map - (vaddr & PAGE_MASK);
		placed = true;
		if (bad_addr<C>(p->p_vaddr) || p->p_filesz > p->p_memsz || p->p_memsz > C::task_size() ||
		    C::task_size() - p->p_memsz < p->p_vaddr) {
			err = (unsigned long)-ENOMEM;
			goto out;
		}
		if (p->p_vaddr + p->p_filesz > file_end)
			file_end = p->p_vaddr + p->p_filesz;
		if (p->p_vaddr + p->p_memsz > mem_end)
			mem_end = p->p_vaddr + p->p_memsz;
	}
	file_end += base;
	mem_end += base;
	if (mem_end > file_end) {
		if (elf_clear_tail(file_end)) {
			err = (unsigned long)-EFAULT;
			goto out;
		}
		unsigned long start = PAGE_ALIGN(file_end);
		if (PAGE_ALIGN(mem_end) > start) {
			down_write(&current->mm->mmap_sem);
			unsigned long r = do_brk(start, PAGE_ALIGN(mem_end) - start);
			up_write(&current->mm->mmap_sem);
			if (bad_addr<C>(r)) {
				err = r;
				goto out;
			}
		}
	}
	err = base;
out:
	kfree(phdrs);
	return err;
}

template <class W> int put_word(W *at, unsigned long val)
{
	W w = (W)val;
	return copy_to(user_out<W>(at), &w);
}

template <class C> struct stack_state {
	unsigned long platform, entry, image_base, interp_base;
	const typename C::ehdr *hdr;
};

template <class C> int create_elf_tables(struct exec_request *req, const struct stack_state<C> *st)
{
	using word = typename C::word;
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	unsigned long p = arch_align_stack(req->stack_pos);
	p -= sizeof(C::platform);
	if (copy_to_user((void *)p, C::platform, sizeof(C::platform)))
		return -EFAULT;
	const unsigned long platform_at = p;
	// C libraries seed their stack guard from these bytes; some read them
	// without checking that the entry exists.
	u8 random_bytes[16];
	get_random_bytes(random_bytes, sizeof(random_bytes));
	p -= sizeof(random_bytes);
	const unsigned long random_at = p;
	if (copy_to_user((void *)p, random_bytes, sizeof(random_bytes)))
		return -EFAULT;
	unsigned long *v = mm->saved_auxv;
	int i = 0;
	auto add = [&](unsigned long type, unsigned long val) {
		v[i++] = type;
		v[i++] = val;
	};
	if (mm->context.vdso) {
		// 32-bit programs call the kernel through the vDSO's entry.
		if constexpr (C::elf_class == ELFCLASS32)
			add(AT_SYSINFO, vdso32_entry(mm));
		add(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
	}
	add(AT_HWCAP, boot_cpu_data.x86_capability[0]);
	add(AT_PAGESZ, PAGE_SIZE);
	add(AT_CLKTCK, 100);
	add(AT_PHDR, st->image_base + st->hdr->e_phoff);
	add(AT_PHENT, sizeof(typename C::phdr));
	add(AT_PHNUM, st->hdr->e_phnum);
	add(AT_BASE, st->interp_base);
	add(AT_FLAGS, 0);
	add(AT_ENTRY, st->entry);
	add(AT_UID, tsk->uid);
	add(AT_EUID, tsk->euid);
	add(AT_GID, tsk->gid);
	add(AT_EGID, tsk->egid);
	add(AT_SECURE, (unsigned long)security_bprm_secureexec(req));
	add(AT_RANDOM, random_at);
	add(AT_EXECFN, req->exec_pos);
	add(AT_PLATFORM, platform_at);
	if (req->exec_flags & EXEC_FLAG_EXECFD)
		add(AT_EXECFD, req->exec_fd);
	add(AT_NULL, 0);
	memset(v + i, 0, sizeof(mm->saved_auxv) - i * sizeof(unsigned long));

	int argc = req->argc, envc = req->envc;
	unsigned long words = (unsigned long)(argc + 1 + envc + 1 + 1);
	p = (p - i * sizeof(word) - words * sizeof(word)) & ~15ul;
	req->stack_pos = p;
	struct vm_area_struct *vma = find_vma_extend(mm, p);
	if (!vma)
		return -EFAULT;
	auto *sp = (word *)p;
	if (put_word(sp++, (unsigned long)argc))
		return -EFAULT;
	unsigned long str = mm->arg_start;
	for (int pass = 0; pass < 2; pass++) {
		for (int n = pass ? envc : argc; n > 0; n--) {
			if (put_word(sp++, str))
				return -EFAULT;
			long len = strnlen_user((const char *)str, EXEC_MAX_STRLEN);
			if (!len || len > EXEC_MAX_STRLEN)
				return -EINVAL;
			str += len;
		}
		if (put_word(sp++, 0))
			return -EFAULT;
		if (!pass)
			mm->arg_end = mm->env_start = str;
		else
			mm->env_end = str;
	}
	for (int k = 0; k < i; k++)
		if (put_word(sp++, v[k]))
			return -EFAULT;
	return 0;
}

// Opens the interpreter a PT_INTERP segment names, if any, and reads its
// header into ld; an unreadable one marks the program not dumpable. 0 or
// the error, what was opened left in ld for the caller to release.
template <class C> int read_interp(struct exec_request *req, struct elf_load<C> *ld)
{
	for (int i = 0; i < ld->hdr.e_phnum; i++) {
		const typename C::phdr *p = &ld->phdrs[i];
		if (p->p_type != PT_INTERP)
			continue;
		if (p->p_filesz < 2 || p->p_filesz > ELF_MAX_INTERP)
			return -ENOEXEC;
		ld->interp_name = (char *)kmalloc(p->p_filesz, GFP_KERNEL);
		if (!ld->interp_name)
			return -ENOMEM;
		int n = kernel_read(req->file, p->p_offset, ld->interp_name, p->p_filesz);
		if (n != (int)p->p_filesz)
			return n < 0 ? n : -EIO;
		if (ld->interp_name[p->p_filesz - 1])
			return -ENOEXEC;
		// The personality changes only once the old image is gone.
		ld->interp = open_exec(ld->interp_name);
		if (IS_ERR(ld->interp)) {
			int err = (int)PTR_ERR(ld->interp);
			ld->interp = nullptr;
			return err;
		}
		if (file_permission(ld->interp, PERM_READ))
			req->exec_flags |= EXEC_FLAG_NODUMP;
		n = kernel_read(ld->interp, 0, req->header, EXEC_HEADER_SIZE);
		if (n != EXEC_HEADER_SIZE)
			return n < 0 ? n : -EIO;
		memcpy(&ld->interp_hdr, req->header, sizeof(ld->interp_hdr));
		return 0;
	}
	return 0;
}

// What the PT_GNU_STACK segment asks of the stack (the default without one).
template <class C> int stack_exec_mode(const struct elf_load<C> *ld)
{
	for (int i = 0; i < ld->hdr.e_phnum; i++)
		if (ld->phdrs[i].p_type == PT_GNU_STACK)
			return (ld->phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
	return EXSTACK_DEFAULT;
}

// The new image's personality, randomisation and mmap layout.
template <class C> void set_exec_personality(struct task_struct *tsk, int exstack)
{
	tsk->flags &= ~PF_FORKNOEXEC_BIT;
	tsk->mm->def_flags = 0;
	C::set_personality();
	if (exstack != EXSTACK_DISABLE_X)
		tsk->personality |= READ_IMPLIES_EXEC;
	if (!(tsk->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		tsk->flags |= PF_RANDOMIZE_BIT;
	pick_mmap_layout(tsk->mm);
	tsk->mm->free_area_cache = tsk->mm->mmap_base;
}

// Where the program's segments went: the bias of a position-independent
// one and the bounds of its code, data, file-backed part and heap.
struct elf_layout {
	unsigned long load_offset, image_base, bss_end, heap_end, code_start, code_end, data_start, data_end;
};

// Maps every PT_LOAD segment, each checked to lie in the task's space,
// clearing the heap between them. Fills lay, its bounds biased by the load
// offset; 0 or the error.
template <class C> int map_segments(struct exec_request *req, const struct elf_load<C> *ld, struct elf_layout *lay)
{
	const typename C::ehdr *h = &ld->hdr;
	*lay = {0, 0, 0, 0, ~0ul, 0, 0, 0};
	bool placed = false;
	for (int i = 0; i < h->e_phnum; i++) {
		const typename C::phdr *p = &ld->phdrs[i];
		if (p->p_type != PT_LOAD)
			continue;
		if (placed && lay->heap_end > lay->bss_end) {
			if (int err = elf_set_heap(lay->bss_end + lay->load_offset, lay->heap_end + lay->load_offset))
				return err;
			unsigned long at = lay->bss_end + lay->load_offset;
			unsigned long stop = PAGE_ALIGN(at);
			if (stop > lay->heap_end + lay->load_offset)
				stop = lay->heap_end + lay->load_offset;
			if (stop > at)
				(void)clear_user((void *)at, stop - at);
		}
		int type = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
		if (h->e_type == ET_EXEC || placed)
			type |= MAP_FIXED;
		unsigned long map =
			elf_map_segment(req->file, lay->load_offset + p->p_vaddr, p, elf_prot(p->p_flags), type, 0);
		if (bad_addr<C>(map))
			return IS_ERR_VALUE(map) ? (int)map : -EINVAL;
		if (!placed) {
			lay->image_base = p->p_vaddr - p->p_offset;
			if (h->e_type == ET_DYN) {
				lay->load_offset += map - ((lay->load_offset + p->p_vaddr) & PAGE_MASK);
				lay->image_base += lay->load_offset;
			}
			placed = true;
		}
		if (p->p_vaddr < lay->code_start)
			lay->code_start = p->p_vaddr;
		if (p->p_vaddr > lay->data_start)
			lay->data_start = p->p_vaddr;
		if (bad_addr<C>(p->p_vaddr) || p->p_filesz > p->p_memsz || p->p_memsz > C::task_size() ||
		    C::task_size() - p->p_memsz < p->p_vaddr)
			return -EINVAL;
		unsigned long end = p->p_vaddr + p->p_filesz;
		if (end > lay->bss_end)
			lay->bss_end = end;
		if ((p->p_flags & PF_X) && end > lay->code_end)
			lay->code_end = end;
		if (end > lay->data_end)
			lay->data_end = end;
		if (p->p_vaddr + p->p_memsz > lay->heap_end)
			lay->heap_end = p->p_vaddr + p->p_memsz;
	}
	lay->bss_end += lay->load_offset;
	lay->heap_end += lay->load_offset;
	lay->code_start += lay->load_offset;
	lay->code_end += lay->load_offset;
	lay->data_start += lay->load_offset;
	lay->data_end += lay->load_offset;
	return 0;
}

// The memory map's record of the new image, its randomised break, and the
// zero page that old programs may ask for.
template <class C> void set_image_bounds(struct task_struct *tsk, const struct elf_layout *lay,
					 struct exec_request *req)
{
	tsk->mm->start_code = lay->code_start;
	tsk->mm->end_code = lay->code_end;
	tsk->mm->start_data = lay->data_start;
	tsk->mm->end_data = lay->data_end;
	tsk->mm->start_stack = req->stack_pos;
	if ((tsk->flags & PF_RANDOMIZE_BIT) && randomize_va_space > 1)
		tsk->mm->brk = tsk->mm->start_brk = randomize_brk(tsk->mm);
	if (tsk->personality & MMAP_PAGE_ZERO_BIT) {
		down_write(&tsk->mm->mmap_sem);
		(void)do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
		up_write(&tsk->mm->mmap_sem);
	}
}

// Replaces the calling task's image with the ELF program req names (and its
// interpreter): checks and reads what it needs while the old image still
// stands, then maps, sets up the stack and tables and points regs at the
// entry. 0, or the error; a failure past the old image's end kills the
// task.
template <class C> int elf_load_program(struct exec_request *req, struct entry_regs *regs)
{
	struct task_struct *tsk = current;
	auto *ld = (struct elf_load<C> *)kzalloc(sizeof(struct elf_load<C>), GFP_KERNEL);
	if (!ld)
		return -ENOMEM;
	memcpy(&ld->hdr, req->header, sizeof(ld->hdr));
	const typename C::ehdr *h = &ld->hdr;
	int err = -ENOEXEC;
	int fd = -1, exstack;
	unsigned long entry, interp_base = 0;
	unsigned long size = h->e_phnum * sizeof(typename C::phdr);
	struct elf_layout lay;
	struct stack_state<C> st;
	if (!elf_header_ok<C>(h, req->file))
		goto out;
	err = -ENOMEM;
	ld->phdrs = (typename C::phdr *)kmalloc(size, GFP_KERNEL);
	if (!ld->phdrs)
		goto out;
	{
		int n = kernel_read(req->file, h->e_phoff, (char *)ld->phdrs, size);
		if (n != (int)size) {
			err = n < 0 ? n : -EIO;
			goto out;
		}
	}
	fd = get_unused_fd();
	if (fd < 0) {
		err = fd;
		goto out;
	}
	fd_install(fd, get_file(req->file));
	if ((err = read_interp<C>(req, ld)))
		goto out_fd;
	exstack = stack_exec_mode<C>(ld);
	err = -ELIBBAD;
	if (ld->interp && !elf_ident_ok<C>(&ld->interp_hdr))
		goto out_fd;
	C::mark_abi_switch();
	if ((err = flush_old_exec(req))) {
		// The old image stays, and so does its ABI.
		clear_thread_flag(TI_ABI_PENDING);
		goto out_fd;
	}

	// From here on the old image is gone: a failure kills the task.
	set_exec_personality<C>(tsk, exstack);
	{
		unsigned long top = C::stack_top();
		if ((tsk->flags & PF_RANDOMIZE_BIT) && !(tsk->personality & ADDR_NO_RANDOMIZE))
			top -= (unsigned long)(random32() & C::stack_random_pages) << PAGE_SHIFT;
		if ((err = setup_arg_pages(req, top, exstack)))
			goto kill;
	}
	tsk->mm->start_stack = req->stack_pos;
	if ((err = map_segments<C>(req, ld, &lay)) || (err = elf_set_heap(lay.bss_end, lay.heap_end)))
		goto kill;
	entry = h->e_entry + lay.load_offset;
	if (lay.bss_end != lay.heap_end && elf_clear_tail(lay.bss_end)) {
		force_sig(SIGSEGV, tsk);
		err = -EFAULT;
		goto out_fd;
	}
	if (ld->interp) {
		unsigned long base = load_interp<C>(&ld->interp_hdr, ld->interp, lay.load_offset);
		if (bad_addr<C>(base)) {
			force_sig(SIGSEGV, tsk);
			err = IS_ERR_VALUE(base) ? (int)base : -EINVAL;
			goto out_fd;
		}
		interp_base = base;
		entry = base + ld->interp_hdr.e_entry;
		allow_write_access(ld->interp);
		fput(ld->interp);
		ld->interp = nullptr;
	}
	if (bad_addr<C>(entry)) {
		force_sig(SIGSEGV, tsk);
		err = -EINVAL;
		goto out_fd;
	}
	(void)sys_close((unsigned int)fd);
	fd = -1;
	(void)set_binfmt(C::record());
	if ((err = C::setup_vdso(req, exstack)))
		goto kill;
	compute_creds(req);
	tsk->flags &= ~PF_FORKNOEXEC_BIT;
	st = {0, h->e_entry + lay.load_offset, lay.image_base, interp_base, h};
	if ((err = create_elf_tables<C>(req, &st)))
		goto kill;
	set_image_bounds<C>(tsk, &lay, req);
	memset(regs, 0, sizeof(*regs));
	C::start(regs, entry, req->stack_pos);
	err = 0;
	goto out;
kill:
	force_sig(SIGKILL, tsk);
out_fd:
	if (fd >= 0)
		(void)sys_close((unsigned int)fd);
out:
	if (ld->interp) {
		allow_write_access(ld->interp);
		fput(ld->interp);
	}
	kfree(ld->interp_name);
	kfree(ld->phdrs);
	kfree(ld);
	return err;
}

// An old-style library: one segment at its fixed address, mapped into
// the caller's space as it is.
template <class C> int elf_load_library(struct file *file)
{
	using phdr_t = typename C::phdr;
	typename C::ehdr h;
	if (kernel_read(file, 0, (char *)&h, sizeof(h)) != (int)sizeof(h))
		return -ENOEXEC;
	if (!elf_ident_ok<C>(&h) || h.e_type != ET_EXEC || h.e_phnum > 2 || !file->f_op || !file->f_op->mmap)
		return -ENOEXEC;
	const unsigned long size = h.e_phnum * sizeof(phdr_t);
	phdr_t phdrs[2];
	if (kernel_read(file, h.e_phoff, (char *)phdrs, size) != (int)size)
		return -ENOEXEC;
	const phdr_t *p = nullptr;
	for (int i = 0; i < h.e_phnum; i++)
		if (phdrs[i].p_type == PT_LOAD) {
			if (p)
				return -ENOEXEC;
			p = &phdrs[i];
		}
	if (!p)
		return -ENOEXEC;
	const unsigned long start = p->p_vaddr & PAGE_MASK;
	unsigned long map = elf_map_segment(file, p->p_vaddr, p, PROT_READ | PROT_WRITE | PROT_EXEC,
					    MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, 0);
	if (map != start)
		return IS_ERR_VALUE(map) ? (int)map : -EINVAL;
	const unsigned long file_end = p->p_vaddr + p->p_filesz;
	if (elf_clear_tail(file_end))
		return -EFAULT;
	const unsigned long mem_end = p->p_vaddr + p->p_memsz;
	if (mem_end > PAGE_ALIGN(file_end)) {
		down_write(&current->mm->mmap_sem);
		map = do_brk(PAGE_ALIGN(file_end), mem_end - PAGE_ALIGN(file_end));
		up_write(&current->mm->mmap_sem);
		if (IS_ERR_VALUE(map))
			return (int)map;
	}
	return 0;
}

extern struct binary_format compat_elf_binfmt_record;

// i386 programs, run in compatibility mode below 4 GiB.
struct elf_class32 {
	using ehdr = struct elf32_hdr;
	using phdr = struct elf32_phdr;
	using word = u32;
	static constexpr unsigned char elf_class = ELFCLASS32;
	static constexpr unsigned int max_phnum = ELF32_MAX_PHNUM;
	static constexpr unsigned long stack_random_pages = 0x7ff;
	static constexpr char platform[] = "i686";
	static bool machine_ok(u16 m) { return m == EM_386 || m == EM_486; }
	static bool limit_3gb() { return current->personality & ADDR_LIMIT_3GB; }
	static unsigned long task_size() { return limit_3gb() ? 0xc0000000ul : 0xffffe000ul; }
	static unsigned long stack_top() { return limit_3gb() ? 0xbfffe000ul : 0xffffc000ul; }
	static struct binary_format *record() { return &compat_elf_binfmt_record; }
	// Only marked: the thread reset in flush_old_exec makes the switch, once
	// nothing of the old image can fail back to it.
	static void mark_abi_switch()
	{
		if (!test_thread_flag(TI_IA32))
			set_thread_flag(TI_ABI_PENDING);
		else
			clear_thread_flag(TI_ABI_PENDING);
	}
	// Before the stack is set up: the system page goes to the 32-bit spot.
	static void set_personality()
	{
		clear_thread_flag(TI_ABI_PENDING);
		current->personality &= ~READ_IMPLIES_EXEC;
		current->personality |= force_personality32;
		current->mm->task_size = task_size();
	}
	static int setup_vdso(struct exec_request *req, int exstack) { return setup_vdso32_pages(req, exstack); }
	static void start(struct entry_regs *regs, unsigned long entry, unsigned long sp)
	{
		start_thread(regs, entry, sp & 0xffffffffu);
		// Compatibility mode uses DS and ES: a null selector there faults
		// on the first access.
		__asm__ __volatile__("movl %0, %%ds; movl %0, %%es" : : "r"(__USER_DS));
		regs->cs = __USER32_CS;
	}
};

struct binary_format compat_elf_binfmt_record = {
	.owner = nullptr,
	.load_binary = elf_load_program<elf_class32>,
	.load_shlib = elf_load_library<elf_class32>,
	.core_dump = compat_elf_write_core,
	.min_coredump = PAGE_SIZE,
	.hasvdso = 1,
};

struct binary_format elf_binfmt_record = {
	.owner = nullptr,
	.load_binary = elf_load_program<elf_class64>,
	.load_shlib = elf_load_library<elf_class64>,
	.core_dump = elf_write_core,
	.min_coredump = PAGE_SIZE,
	.hasvdso = 1,
};

int init_elf_binfmt(void)
{
	int err = register_binfmt(&elf_binfmt_record);
	if (err)
		return err;
	// Registered last, tried first: a 32-bit file never reaches the
	// 64-bit checks.
	return register_binfmt(&compat_elf_binfmt_record);
}
late_initcall(init_elf_binfmt);

} // namespace

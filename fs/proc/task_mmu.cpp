// The memory-map files of a process: maps, smaps, clear_refs, pagemap.
#include <quarn/swap.h>
#include <quarn/proc_fs.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/dcache.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pid.h>
#include <quarn/ptrace.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>
#include <quarn/pagevec.h>
#include <quarn/string.h>
#include <quarn/writeback.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "internal.h"

// The column at which a mapping's name starts.
#define MAPS_NAME_COLUMN 73


// Decides what m_start gives a reader that may not inspect the target: nonzero makes the read fail
// with -EACCES, zero shows an empty file.
int maps_protect;

// Per-open state of maps and smaps. pid lasts as long as the open file, while task and mm are
// taken afresh by m_start. A non-null mm means that its mmap_sem is held for reading and a
// reference is owned; vma_stop gives up both together.
struct proc_maps_private {
	struct pid *pid;
	struct task_struct *task; // pinned from start to stop
	struct vm_area_struct *tail_vma; // the gate area, shown last
	struct mm_struct *mm;
};


// Steps through the mm's list and then on to the gate area, which is not linked into that list.
// With no gate area tail_vma is null, so the last mapping yields null and the walk ends.
static struct vm_area_struct *m_next_vma(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
	if (vma == priv->tail_vma)
		return nullptr;
	return vma->vm_next ? vma->vm_next : priv->tail_vma;
}

// Safe to call twice in one pass, since it clears priv->mm: m_next calls it at the end of the walk
// and m_stop calls it again. The semaphore lives inside the mm, so it is released before the
// reference that keeps the mm alive.
static void vma_stop(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
	if (priv->mm) {
		up_read(&priv->mm->mmap_sem);
		mmput(priv->mm);
		priv->mm = nullptr;
	}
}

// Finds where a read resumes. m->version carries the start address of the last line shown, which
// stays meaningful when mappings come or go between reads; a bare position would then skip or
// repeat lines. Zero means no address is known and *pos decides, and ~0ul means the end was
// reached. A returned mapping leaves mmap_sem held, while the gate area is returned with it
// already released.
static void *m_start(struct seq_file *m, s64 *pos)
{
	auto *priv = (struct proc_maps_private *)m->priv;
	unsigned long last_addr = (unsigned long)m->version;
	s64 l = *pos;
	priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
	if (!priv->task)
		return nullptr;
	priv->mm = nullptr;
	priv->tail_vma = gate_vma_of_task(priv->task);
	if (last_addr == ~0ul)
		return nullptr;
	// Without a memory map there is nothing to show, not even the gate
	// area: handing it back at every position would never end the file.
	struct mm_struct *mm = get_task_mm(priv->task);
	if (!mm)
		return nullptr;
	// The map of another task only to a reader that may inspect it.
	if (mm != current->mm && !ptrace_may_access(priv->task, PTRACE_MODE_READ)) {
		mmput(mm);
		return maps_protect ? ERR_PTR(-EACCES) : nullptr;
	}
	down_read(&mm->mmap_sem);
	priv->mm = mm;
	struct vm_area_struct *vma = nullptr;
	if (last_addr) {
		// find_vma gives the first area ending above the address, normally the one shown last, so
		// the walk goes on with its successor. If there is no successor, the position below
		// decides.
		vma = find_vma(mm, last_addr);
		if (vma && (vma = m_next_vma(priv, vma)))
			return vma;
	}
	m->version = 0;
	struct vm_area_struct *tail = priv->tail_vma;
	// With 20 mappings, positions 0 to 19 are the list and position 20 is the gate area. Position
	// 21 clears tail, so the version becomes ~0ul and the next start ends at once.
	if (l < mm->map_count) {
		vma = mm->vma_list;
		while (l-- && vma)
			vma = vma->vm_next;
		if (vma)
			return vma;
	} else if (l != mm->map_count) {
		tail = nullptr; // the gate area was shown already
	}
	// Past the last area: only the gate area is left, if that.
	m->version = tail ? 0 : ~0ul;
	vma_stop(priv, nullptr);
	return tail;
}

static void *m_next(struct seq_file *m, void *v, s64 *pos)
{
	auto *priv = (struct proc_maps_private *)m->priv;
	auto *vma = (struct vm_area_struct *)v;
	(*pos)++;
	// The gate area may arrive here with the semaphore already dropped by m_start, so it is
	// compared by address and not followed through vm_next.
	if (vma && vma != priv->tail_vma) {
		struct vm_area_struct *next = m_next_vma(priv, vma);
		if (next)
			return next;
	}
	vma_stop(priv, vma);
	return nullptr;
}

// Runs after m_start even when that returned null or an error, so it relies on the fields and not
// on v. The task reference taken by m_start is dropped here, and clearing the pointer prevents a
// second drop.
static void m_stop(struct seq_file *m, void *v)
{
	auto *priv = (struct proc_maps_private *)m->priv;
	vma_stop(priv, (struct vm_area_struct *)v);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = nullptr;
	}
}

// Fills up to the name column. A line of 49 characters gets 24 blanks; one of 80 would give -7 and
// gets a single blank, so the name stays separate from the inode number.
static void pad_len_spaces(struct seq_file *m, int len)
{
	len = MAPS_NAME_COLUMN - len;
	if (len < 1)
		len = 1;
	seq_printf(m, "%*c", len, ' ');
}

static int show_map_line(struct seq_file *m, struct vm_area_struct *vma)
{
	auto *priv = (struct proc_maps_private *)m->priv;
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0;
	u32 dev = 0;
	if (file) {
		struct inode *inode = file->f_path.dentry->d_inode;
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
	}
	int len = 0;
	// m->count grows by what was printed, so the difference gives the width of the fixed part,
	// which varies with the size of the addresses and the inode number.
	size_t before = m->count;
	// vm_pgoff counts pages and is widened before the shift, so the offset is printed in bytes:
	// page 2 shows as 00002000 with 4096-byte pages.
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", vma->vm_start, vma->vm_end,
		   flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-',
		   flags & VM_MAYSHARE ? 's' : 'p', (unsigned long long)vma->vm_pgoff << PAGE_SHIFT, MAJOR(dev),
		   MINOR(dev), ino);
	len = (int)(m->count - before);
	if (file) {
		pad_len_spaces(m, len);
		seq_path(m, &file->f_path, "\n");
	} else {
		const char *name = arch_special_vma_name(vma);
		if (!name) {
			if (mm) {
				// The heap label needs one mapping that covers everything from start_brk to brk.
				// The stack label needs just the mapping that contains start_stack.
				if (vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk)
					name = "[heap]";
				else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
					name = "[stack]";
			} else {
				name = "[vdso]";
			}
		}
		if (name) {
			pad_len_spaces(m, len);
			seq_puts(m, name);
		}
	}
	seq_putc(m, '\n');
	if (m->count < m->size) // the line fitted: the next read resumes after it
		m->version = vma != priv->tail_vma ? vma->vm_start : 0;
	return 0;
}

static int show_map(struct seq_file *m, void *v) { return show_map_line(m, (struct vm_area_struct *)v); }

static const struct seq_operations proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_map,
};

// Totals for one mapping, in bytes. pss is the exception: it is kept in 1/4096ths of a byte, so
// that dividing a page among its sharers loses little in rounding.
struct mem_size_stats {
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, swap;
	u64 pss;
};

// Calls fn on every present-or-swapped entry of [start, end) in mm.
template <typename F> static void walk_ptes(struct mm_struct *mm, unsigned long start, unsigned long end, F fn)
{
	// The addresses must be page-aligned. Each level computes the next boundary of its entry, cut
	// to end, and skips there if the entry is absent. With 2 MB pmds, 0x201000 goes on to
	// 0x400000. Near the top of the address space the sum wraps to 0, which is also taken as end.
	// Large pud and pmd entries are skipped, so fn does not see their pages.
	for (unsigned long addr = start; addr < end;) {
		pgd_t *pgd = mm->pgd + pgd_index(addr);
		unsigned long next_pgd = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (!next_pgd || next_pgd > end)
			next_pgd = end;
		if (!pgd_present(*pgd)) {
			addr = next_pgd;
			continue;
		}
		pud_t *pud = pud_offset(pgd, addr);
		unsigned long next_pud = (addr + PUD_SIZE) & PUD_MASK;
		if (!next_pud || next_pud > end)
			next_pud = end;
		if (!pud_present(*pud) || pud_large(*pud)) {
			addr = next_pud;
			continue;
		}
		pmd_t *pmd = pmd_offset(pud, addr);
		unsigned long next_pmd = (addr + PMD_SIZE) & PMD_MASK;
		if (!next_pmd || next_pmd > end)
			next_pmd = end;
		if (!pmd_present(*pmd) || pmd_large(*pmd)) {
			addr = next_pmd;
			continue;
		}
		// fn runs under this spinlock and must not sleep. The lock is dropped after one page
		// table, so a long range lets other work in between.
		spin_lock(&mm->page_table_lock);
		pte_t *pte = pte_offset_kernel(pmd, addr);
		for (; addr < next_pmd; addr += PAGE_SIZE, pte++)
			if (!pte_none(*pte))
				fn(addr, pte);
		spin_unlock(&mm->page_table_lock);
		cond_resched();
	}
}

// A frame number with no struct page behind it, such as device memory, yields null; callers then
// leave out everything that needs the page.
static struct page *proc_normal_page(pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);
	return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

static int show_smap(struct seq_file *m, void *v)
{
	auto *vma = (struct vm_area_struct *)v;
	struct mem_size_stats mss = {};
	// A mapping without an mm has no page tables to walk and reports zeros. Hugetlb mappings are
	// left out of the walk as well.
	if (vma->vm_mm && !(vma->vm_flags & VM_HUGETLB)) {
		walk_ptes(vma->vm_mm, vma->vm_start, vma->vm_end, [&](unsigned long, pte_t *ptep) {
			pte_t pte = *ptep;
			if (pte_is_swap(pte))
				mss.swap += PAGE_SIZE;
			// A swapped entry is not present, so it adds to swap and to nothing else. A present
			// entry without a struct page adds to resident alone.
			if (!pte_present(pte))
				return;
			mss.resident += PAGE_SIZE;
			struct page *page = proc_normal_page(pte);
			if (!page)
				return;
			if ((pte_val(pte) & _PAGE_ACCESSED) || PageReferenced(page))
				mss.referenced += PAGE_SIZE;
			int mapcount = page_mapcount(page);
			bool dirty = pte_val(pte) & _PAGE_DIRTY;
			if (mapcount >= 2) {
				if (dirty)
					mss.shared_dirty += PAGE_SIZE;
				else
					mss.shared_clean += PAGE_SIZE;
				// The page's size in 1/4096ths of a byte, split among its mappings. A 4096-byte
				// page mapped twice adds 8388608, which the final shift by 22 turns into 2 kB.
				mss.pss += ((u64)PAGE_SIZE << 12) / (u64)mapcount;
			} else {
				if (dirty)
					mss.private_dirty += PAGE_SIZE;
				else
					mss.private_clean += PAGE_SIZE;
				mss.pss += (u64)PAGE_SIZE << 12;
			}
		});
	}
	show_map_line(m, vma);
	seq_printf(m,
		   "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
		   "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
		   "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nSwap:           %8lu kB\n",
		   (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, (unsigned long)(mss.pss >> (10 + 12)),
		   mss.shared_clean >> 10, mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
		   mss.referenced >> 10, mss.swap >> 10);
	return 0;
}

static const struct seq_operations proc_pid_smaps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_smap,
};

// On success the seq_file owns priv, and seq_release_private frees it at close. If seq_open fails
// there is no such owner, so it is freed here. No reference is taken on the pid: the open file
// keeps the inode, and with it the pid, in place.
static int do_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	auto *priv = (struct proc_maps_private *)kzalloc(sizeof(struct proc_maps_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->pid = PROC_I(inode)->pid;
	if (int ret = seq_open(file, ops); ret) {
		kfree(priv);
		return ret;
	}
	((struct seq_file *)file->private_data)->priv = priv;
	return 0;
}

static int maps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_pid_maps_op); }
static int smaps_open(struct inode *inode, struct file *file)
{
	return do_maps_open(inode, file, &proc_pid_smaps_op);
}

const struct file_operations proc_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = maps_open,
	.release = seq_release_private,
};

const struct file_operations proc_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = smaps_open,
	.release = seq_release_private,
};

static ssize_t clear_refs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	// One byte more than is copied, so the text stays terminated for simple_strtoul even when all
	// 12 bytes are used.
	char buffer[13] = {};
	size_t n = count > 12 ? 12 : count;
	if (copy_from_user(buffer, buf, n))
		return -EFAULT;
	char *end;
	// Base 0 accepts decimal, 0x and leading-zero octal. Any nonzero number triggers the clearing;
	// zero or text without a number is refused.
	unsigned long v = simple_strtoul(buffer, &end, 0);
	if (end == buffer || !v)
		return -EINVAL;
	// A newline right after the number counts as consumed, so writing "1\n" returns 2 and the
	// writer does not come back with the rest.
	if (*end == '\n')
		end++;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
			if (vma->vm_flags & VM_HUGETLB)
				continue;
			walk_ptes(mm, vma->vm_start, vma->vm_end, [](unsigned long, pte_t *ptep) {
				if (!pte_present(*ptep))
					return;
				struct page *page = proc_normal_page(*ptep);
				if (!page)
					return;
				// The processor may set the dirty bit in this entry at the same moment. An atomic
				// AND clears the accessed bit alone, where a plain load and store could lose that
				// update.
				__atomic_fetch_and(&ptep->pte, ~_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
				ClearPageReferenced(page);
			});
		}
		// The processor may hold translations whose accessed bit is already set and would not mark
		// the entry again. Flushing makes later accesses show up as new references.
		flush_tlb_mm(mm);
		up_read(&mm->mmap_sem);
		mmput(mm);
	}
	put_task_struct(task);
	if (end - buffer == 0)
		return -EIO;
	return end - buffer;
}

const struct file_operations proc_clear_refs_operations = {
	.write = clear_refs_write,
};

// The entry for one page-table entry, or the empty entry.
static u64 pte_to_pagemap_entry(pte_t pte)
{
	// Swap entries are tested first because they are not present. The type takes the low five bits
	// and the offset sits above: offset 3 of type 1 gives 3 * 32 + 1 = 97.
	if (pte_is_swap(pte)) {
		unsigned long entry = pte_to_swp_entry(pte);
		return PM_SWAP | PM_PSHIFT | (((u64)swp_offset(entry) << 5 | swp_type(entry)) & PM_PFN_MASK);
	}
	return pte_present(pte) ? pagemap_entry_present(pte_pfn(pte)) : PM_NOT_PRESENT;
}

static unsigned long pagemap_task_end(struct task_struct *task, struct mm_struct *mm)
{
	return mm->task_size ? mm->task_size : 0x7ffffffff000ul;
}

// The reader's buffer, pinned before the walk: the walk holds the target's
// map semaphore, under which a fault on the reader's own map must not run.
struct pagemap_buffer {
	struct page **pages;
	int nr_pages;
	unsigned long offset; // of the buffer in its first page
};

// Pins all pages of the buffer or none. On failure it has already released what it got, so the
// caller must not call pagemap_unpin; on success it must.
static int pagemap_pin(struct pagemap_buffer *pb, char *buf, size_t count)
{
	unsigned long uaddr = (unsigned long)buf;
	if (!access_ok(buf, count))
		return -EFAULT;
	pb->offset = uaddr & ~PAGE_MASK;
	// Counts the pages touched, not just the bytes. With 4096-byte pages, 16 bytes starting at
	// offset 4088 give (4088 + 16 + 4095) >> 12 = 2.
	unsigned long nr = (pb->offset + count + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (nr > (unsigned long)INT_MAX)
		return -ENOMEM;
	pb->pages = (struct page **)kcalloc(nr, sizeof(struct page *), GFP_KERNEL);
	if (!pb->pages)
		return -ENOMEM;
	int got;
	{
		read_guard g(current->mm->mmap_sem);
		// Asked for with write access, since the read stores into these pages; a read-only buffer
		// fails here, before any entry is produced.
		got = get_user_pages(current, current->mm, uaddr & PAGE_MASK, (int)nr, 1, 0, pb->pages, nullptr);
	}
	pb->nr_pages = got > 0 ? got : 0;
	if (got != (int)nr) {
		for (int i = 0; i < pb->nr_pages; i++)
			put_page(pb->pages[i]);
		kfree(pb->pages);
		return -EFAULT;
	}
	return 0;
}

static void pagemap_unpin(struct pagemap_buffer *pb)
{
	// The data went in through the kernel's own mapping, which leaves the reader's page-table
	// entries unmarked. Each page is therefore marked dirty before its pin is dropped, or its new
	// contents could be discarded.
	for (int i = 0; i < pb->nr_pages; i++) {
		(void)set_page_dirty_lock(pb->pages[i]);
		put_page(pb->pages[i]);
	}
	kfree(pb->pages);
}

// Into the pinned pages at byte pos of the buffer, across page ends.
static void pagemap_put(struct pagemap_buffer *pb, size_t pos, const void *src, size_t len)
{
	auto *from = (const char *)src;
	while (len) {
		// For offset 4088 and 16 bytes, the first round copies 8 bytes to the end of page 0 and
		// the second copies 8 to the start of page 1.
		size_t at = pb->offset + pos;
		size_t in_page = at & ~PAGE_MASK;
		size_t n = min_t(size_t, len, PAGE_SIZE - in_page);
		memcpy((char *)page_address(pb->pages[at >> PAGE_SHIFT]) + in_page, from, n);
		pos += n;
		from += n;
		len -= n;
	}
}

// Position and count are in bytes of 8-byte entries, one entry per virtual page: position 8
// describes the page at 0x1000 with 4096-byte pages. Entries are gathered in a kernel page under
// the target's mmap_sem and then copied to the pinned buffer.
static ssize_t pagemap_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto out_task;
	ret = -EINVAL;
	if ((*ppos % 8) || (count % 8))
		goto out_task;
	ret = 0;
	if (!count)
		goto out_task;
	{
		struct mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_task;
		unsigned long end = pagemap_task_end(task, mm);
		// Past the address space (however far) there is nothing to read.
		if (*ppos < 0 || (unsigned long)(*ppos / 8) >= end >> PAGE_SHIFT) {
			mmput(mm);
			goto out_task;
		}
		struct pagemap_buffer pb;
		if ((ret = pagemap_pin(&pb, buf, count))) {
			mmput(mm);
			goto out_task;
		}
		unsigned long addr = (unsigned long)(*ppos / 8) << PAGE_SHIFT;
		u64 *kbuf = (u64 *)__get_free_page(GFP_KERNEL);
		if (!kbuf) {
			pagemap_unpin(&pb);
			mmput(mm);
			ret = -ENOMEM;
			goto out_task;
		}
		ssize_t done = 0;
		while (count && addr < end) {
			// One round covers at most what fits in kbuf, 512 entries with 4096-byte pages, and
			// stops at the end of the address space. With three pages left, a larger request
			// returns 24 bytes.
			size_t n = min_t(size_t, count / 8, PAGE_SIZE / 8);
			if (n > (end - addr) >> PAGE_SHIFT)
				n = (end - addr) >> PAGE_SHIFT;
			// Filled beforehand because the walk writes only entries that exist; gaps between
			// mappings, hugetlb areas and empty entries keep this value.
			for (size_t i = 0; i < n; i++)
				kbuf[i] = PM_NOT_PRESENT;
			unsigned long stop = addr + (n << PAGE_SHIFT);
			down_read(&mm->mmap_sem);
			for (struct vm_area_struct *vma = find_vma(mm, addr); vma && vma->vm_start < stop;
			     vma = vma->vm_next) {
				if (vma->vm_flags & VM_HUGETLB)
					continue;
				// A mapping may begin before this round's window or run past it. Clipping keeps
				// the index into kbuf between 0 and n - 1.
				unsigned long s = max(vma->vm_start, addr), e = min(vma->vm_end, stop);
				walk_ptes(mm, s, e, [&](unsigned long a, pte_t *ptep) {
					kbuf[(a - addr) >> PAGE_SHIFT] = pte_to_pagemap_entry(*ptep);
				});
			}
			up_read(&mm->mmap_sem);
			pagemap_put(&pb, (size_t)done, kbuf, n * 8);
			done += (ssize_t)(n * 8);
			count -= n * 8;
			addr = stop;
			cond_resched();
		}
		free_page((unsigned long)kbuf);
		pagemap_unpin(&pb);
		mmput(mm);
		*ppos += done;
		ret = done;
	}
out_task:
	// Every exit after the lookup passes here, so the task reference is dropped once whatever the
	// result.
	put_task_struct(task);
	return ret;
}

const struct file_operations proc_pagemap_operations = {
	.llseek = proc_mem_lseek,
	.read = pagemap_read,
};

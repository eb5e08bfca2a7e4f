// /proc/crypto: every registered algorithm, newest first.
#include "internal.h"
#include <quarn/fs.h>
#include <quarn/module.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>

// Walks the registered algorithms for a seq_file and prints a block of lines for each. The read
// lock on crypto_alg_sem is taken here and released in c_stop, so the list cannot change while
// c_next and c_show work on it. seq_file calls c_stop even when the start position is past the
// end, which keeps the lock balanced.
static void *c_start(struct seq_file *, s64 *pos)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *, void *p, s64 *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

static void c_stop(struct seq_file *, void *) { up_read(&crypto_alg_sem); }

static int c_show(struct seq_file *m, void *p)
{
	// The iterator is the list link inside the algorithm, not the algorithm itself.
	struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);
	// A placeholder for a name being looked for is not an algorithm.
	if (crypto_is_larval(alg))
		return 0;
	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", module_name(alg->cra_module));
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
	// Only the type bits may take part in the comparison, since other flags in the same word would
	// keep the cases from matching.
	switch (alg->cra_flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	case CRYPTO_ALG_TYPE_DIGEST:
		seq_printf(m, "type         : digest\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "digestsize   : %u\n", alg->cra_digest.dia_digestsize);
		break;
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
		break;
	default:
		// Types with a crypto_type, such as the hash ones, print their own lines through show.
		if (alg->cra_type && alg->cra_type->show)
			alg->cra_type->show(m, alg);
		else
			seq_printf(m, "type         : unknown\n");
		break;
	}
	// The blank line marks the end of one algorithm's entry.
	seq_printf(m, "\n");
	return 0;
}

static const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

static int crypto_info_open(struct inode *, struct file *file) { return seq_open(file, &crypto_seq_ops); }

static const struct file_operations proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_info_open,
	.release = seq_release,
};

extern "C" int crypto_proc_init(void)
{
	if (!proc_create("crypto", 0, nullptr, &proc_crypto_ops))
		return -ENOMEM;
	return 0;
}

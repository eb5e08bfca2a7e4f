// A driver with no identifiers of its own, for user cases that hand it one
// through "new_id"; it keeps a count of the functions it was given.
#include <quarn/pci.h>
#include <quarn/init.h>

namespace {

constinit int idtest_bound;

int idtest_probe(struct pci_dev *, const struct pci_id_entry *)
{
	idtest_bound++;
	return 0;
}

void idtest_remove(struct pci_dev *) { idtest_bound--; }

const struct pci_id_entry idtest_ids[] = {{}};

struct pci_driver idtest_driver = {
	.name = "pci-idtest",
	.id_list = idtest_ids,
	.probe = idtest_probe,
	.remove = idtest_remove,
};

int __init idtest_init(void) { return pci_register_driver(&idtest_driver); }

} // namespace

late_initcall(idtest_init);

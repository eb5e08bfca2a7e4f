// The PnP bus on a protocol of our own: identifier matching, the claim a
// probe takes, the search for a conflict-free configuration against the
// start-up reservations and PCI's IRQs, the "resources" commands, card
// matching and the reservation options.
#include <gtest/gtest.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/notifier.h>
#include <quarn/pnp.h>
#include <quarn/slab.h>
#include <string>
#include <vector>
#include "../pnp_internal.h"
#include "host_shims.h"

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
// Takes back one count and returns at once, so nothing here can block, whether or not complete()
// ran first.
void wait_for_completion(struct completion *x) { x->done--; }

// The interrupt and DMA lines a test says are taken, and PCI's IRQ users.
static std::vector<unsigned int> irqs_busy, pci_irqs;
// A line is refused only if the test has put it in irqs_busy. The handler is not kept, so free_irq
// has nothing to undo.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id)
{
	for (unsigned int b : irqs_busy)
		if (b == irq)
			return -EBUSY;
	return 0;
}
void free_irq(unsigned int irq, void *dev_id) {}
// A non-null name means that PCI uses the line. The test fills pci_irqs, so the same search can
// run with and without a PCI conflict.
const char *pnp_pci_irq_user(unsigned int irq)
{
	for (unsigned int b : pci_irqs)
		if (b == irq)
			return "0000:00:05.0";
	return nullptr;
}
const char *pnp_pci_legacy_ide_user(unsigned int irq) { return nullptr; }
// Reports no ranges, so the port conflicts in these tests come from the reservation table and from
// other PnP devices.
void pnp_pci_for_each_range(void *data, void (*fn)(void *data, unsigned long type, u64 start, u64 end, int bar,
						   const char *name))
{
}
void pci_note_isa_irq_use(int irq, int active) {}
}

namespace {

// Counts how often the bus programs a device through the protocol; the activation test sets it to
// 0 just before it adds its device.
int proto_set_calls;
int proto_set(struct pnp_dev *dev)
{
	proto_set_calls++;
	return 0;
}
int proto_disable(struct pnp_dev *dev) { return 0; }
struct pnp_protocol proto = {.name = "fake", .set = proto_set, .disable = proto_disable};

// Gives each test an empty set of conflicts and disposes of its devices afterwards. The bus and
// the protocol are registered once and stay registered, so the tests share them, and a driver that
// a test registers must be unregistered by that same test.
struct pnp_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool done;
		// The suite can be set up more than once in a process, for instance with --gtest_repeat,
		// and nothing unregisters the bus, so a second registration is avoided.
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(bus_register(&pnp_bus_type), 0);
			ASSERT_EQ(pnp_register_protocol(&proto), 0);
		}
		done = true;
	}
	void SetUp() override
	{
		irqs_busy.clear();
		pci_irqs.clear();
		// The value -1 marks an unused entry in both reservation tables. Without this reset, a
		// range reserved by one test would still be refused in the next.
		for (int &r : pnp_reserve_io)
			r = -1;
		for (int &r : pnp_reserve_irq)
			r = -1;
	}
	std::vector<struct pnp_dev *> made;
	// Makes an unregistered device numbered from 1 in order of creation. It is noted in made at
	// once, so TearDown releases it even when an assertion ends the test early. The default
	// capabilities allow configuration; tests pass fewer to see it refused.
	struct pnp_dev *dev(const char *id, int caps = PNP_CONFIGURABLE | PNP_WRITE | PNP_DISABLE)
	{
		struct pnp_dev *d = pnp_alloc_dev(&proto, static_cast<int>(made.size()) + 1, id);
		EXPECT_NE(d, nullptr);
		d->capabilities = caps;
		made.push_back(d);
		return d;
	}
	void TearDown() override
	{
		// A device that was added must leave the bus through pnp_remove_device; one that was only
		// allocated just gives up its reference.
		for (struct pnp_dev *d : made)
			if (device_is_registered(&d->dev))
				pnp_remove_device(d);
			else
				put_device(&d->dev);
	}
};

// Renders the resources in list order, so a test checks their kind, values and order in one
// comparison, such as "io 0x300-0x307", "irq 5".
std::vector<std::string> resources_of(struct pnp_dev *d)
{
	std::vector<std::string> out;
	struct pnp_resource *r;
	char buf[64];
	list_for_each_entry(r, &d->resources, list) {
		// The disabled flag is tested first because it stands beside the type flag: a disabled IRQ
		// would otherwise print as a number.
		if (r->res.flags & IORESOURCE_DISABLED)
			snprintf(buf, sizeof(buf), "%s disabled", (r->res.flags & IORESOURCE_IRQ) ? "irq" : "other");
		else if (r->res.flags & (IORESOURCE_IO | IORESOURCE_MEM))
			snprintf(buf, sizeof(buf), "%s %#llx-%#llx", (r->res.flags & IORESOURCE_IO) ? "io" : "mem",
				 static_cast<unsigned long long>(r->res.start), static_cast<unsigned long long>(r->res.end));
		else
			snprintf(buf, sizeof(buf), "%s %lld", (r->res.flags & IORESOURCE_IRQ) ? "irq" : "dma",
				 static_cast<long long>(r->res.start));
		out.push_back(buf);
	}
	return out;
}

// Builds the bitmap in static storage that the next call clears, so a returned pointer is good
// only until irq_map is called again.
unsigned long *irq_map(std::initializer_list<int> irqs)
{
	static DECLARE_BITMAP(map, PNP_IRQ_NR);
	bitmap_zero(map, PNP_IRQ_NR);
	for (int i : irqs)
		__set_bit(i, map);
	return map;
}

TEST_F(pnp_fixture, driver_ids_match_letters_exactly_and_digits_loosely)
{
	// The 7-character identifier is stored as PNP0c02. In the table below an X stands for any
	// digit, ANYDEVS matches whatever the device is, and ABCXXXX matches through the second
	// identifier. Identifiers with one character too few or too many are refused.
	struct pnp_dev *d = dev("PNP0C02");
	ASSERT_NE(pnp_add_id(d, "ABC1234"), nullptr);
	EXPECT_STREQ(d->id->id, "PNP0c02") << "digits are kept in lower case";
	struct {
		const char *driver_id;
		int match;
	} cases[] = {
		{"PNP0c0X", 1}, {"PNP0C02", 1}, {"pnp0c02", 0}, {"PNP0c0", 0}, {"PNP0c020", 0},
		{"ANYDEVS", 1}, {"ABCXXXX", 1}, {"ABD1234", 0}, {"PNP0c03", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(pnp_id_compare(d, c.driver_id), c.match) << c.driver_id;
	char text[8];
	// With its bytes reversed the number reads 0x41d00c02. The upper half holds three five-bit
	// letters, 16, 14 and 16, which give PNP, and the lower half gives the digits 0c02.
	pnp_eisa_id_to_string(0x020cd041, text);
	EXPECT_STREQ(text, "PNP0c02");
}

int probes;
int count_probe(struct pnp_dev *d, const struct pnp_device_id *id)
{
	// Counted before the result is chosen, so a refused probe counts too. An entry whose
	// driver_data is 1 makes the probe fail.
	probes++;
	return id->driver_data == 1 ? -EIO : 0;
}

TEST_F(pnp_fixture, drivers_bind_by_id_and_a_claim_is_taken_once)
{
	static const struct pnp_device_id ids[] = {{"XYZ0001", 0}, {"XYZ0002", 1}, {"", 0}};
	static struct pnp_driver drv = {.name = "xyz", .id_table = ids, .flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
					.probe = count_probe};
	// count_probe also serves the activation test, so the count must start afresh here.
	probes = 0;
	ASSERT_EQ(pnp_register_driver(&drv), 0);
	EXPECT_EQ(probes, 0) << "no device yet";
	struct pnp_dev *good = dev("XYZ0001"), *bad = dev("XYZ0002"), *other = dev("QQQ0001");
	ASSERT_EQ(pnp_add_device(good), 0);
	ASSERT_EQ(pnp_add_device(bad), 0);
	ASSERT_EQ(pnp_add_device(other), 0);
	// One probe for good and one for bad; other matches no entry and is not probed. Adding bad
	// still succeeded, as a refused probe does not fail the add.
	EXPECT_EQ(probes, 2);
	EXPECT_EQ(good->dev.driver, &drv.driver);
	EXPECT_EQ(good->driver, &drv);
	EXPECT_EQ(good->status, PNP_ATTACHED);
	EXPECT_EQ(pnp_device_attach(good), -EBUSY) << "a second claim";
	EXPECT_EQ(bad->dev.driver, nullptr);
	EXPECT_EQ(bad->status, PNP_READY) << "a refused probe gives the claim back";
	EXPECT_EQ(other->dev.driver, nullptr);
	pnp_unregister_driver(&drv);
	EXPECT_EQ(good->status, PNP_READY);
	EXPECT_EQ(good->driver, nullptr);
	struct pnp_dev *card_dev = dev("XYZ0001");
	// Only a non-null card pointer is needed to have the device refused. The value points to
	// nothing, so it is cleared again before TearDown releases the device.
	card_dev->card = reinterpret_cast<struct pnp_card *>(1);
	EXPECT_EQ(pnp_add_device(card_dev), -EINVAL) << "card devices come through their card";
	card_dev->card = nullptr;
}

TEST_F(pnp_fixture, a_probe_activates_an_inactive_device_and_removal_disables_it)
{
	static const struct pnp_device_id ids[] = {{"ACT0001", 0}, {"", 0}};
	// Unlike the xyz driver, this one does not set PNP_DRIVER_RES_DO_NOT_CHANGE, so binding it has
	// to activate the device.
	static struct pnp_driver drv = {.name = "act", .id_table = ids, .probe = count_probe};
	ASSERT_EQ(pnp_register_driver(&drv), 0);
	struct pnp_dev *d = dev("ACT0001");
	// Starts from 0x300 to 0x3f0 in steps of 0x10, with 8 ports each. Nothing is reserved, so the
	// first candidate wins and gives 0x300-0x307.
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x300, 0x3f0, 0x10, 8, 0), 0);
	proto_set_calls = 0;
	ASSERT_EQ(pnp_add_device(d), 0);
	EXPECT_EQ(d->driver, &drv);
	EXPECT_EQ(d->active, 1);
	EXPECT_EQ(proto_set_calls, 1) << "the protocol programs the chosen configuration";
	EXPECT_EQ(resources_of(d), (std::vector<std::string>{"io 0x300-0x307"}));
	pnp_unregister_driver(&drv);
	EXPECT_EQ(d->active, 0);
	EXPECT_TRUE(list_empty(&d->resources)) << "disabling drops what assignment chose";

	struct pnp_dev *stuck = dev("ACT0001", PNP_WRITE); // cannot be configured
	// The first device is still on the bus, so it matches the driver again here; the checks that
	// follow look only at stuck.
	ASSERT_EQ(pnp_register_driver(&drv), 0);
	ASSERT_EQ(pnp_add_device(stuck), 0);
	EXPECT_EQ(stuck->dev.driver, nullptr);
	EXPECT_EQ(stuck->status, PNP_READY) << "a failed activation gives the claim back";
	pnp_unregister_driver(&drv);
}

TEST_F(pnp_fixture, ports_step_past_reserved_ranges)
{
	// The numbers are taken in pairs of first port and length, so this reserves 0x220-0x22f.
	char opt[] = "0x220,16";
	EXPECT_EQ(pnp_parse_reserve(opt, pnp_reserve_io, 16), 2);
	struct pnp_dev *d = dev("ABC0001");
	// The candidate at 0x220 overlaps the reservation. One step of 0x20 leads to 0x240, whose 16
	// ports end at 0x24f, clear of it.
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x220, 0x280, 0x20, 16, 0), 0);
	ASSERT_EQ(pnp_auto_config_dev(d), 0);
	EXPECT_EQ(resources_of(d), (std::vector<std::string>{"io 0x240-0x24f"}));
	EXPECT_NE(pnp_get_resource(d, IORESOURCE_IO, 0), nullptr);
	EXPECT_EQ(pnp_get_resource(d, IORESOURCE_IO, 1), nullptr);
	// Possible only at the option's own minimum and size.
	EXPECT_EQ(pnp_possible_config(d, 0x220, 16, IORESOURCE_IO), 1);
	// The search above chose 0x240 from this very option, yet the answer here is 0, since the
	// start is not the option's minimum.
	EXPECT_EQ(pnp_possible_config(d, 0x240, 16, IORESOURCE_IO), 0);
	EXPECT_EQ(pnp_possible_config(d, 0x220, 8, IORESOURCE_IO), 0);
	EXPECT_EQ(pnp_possible_config(d, 0x220, 16, IORESOURCE_MEM), 0);

	struct pnp_dev *none = dev("ABC0002");
	ASSERT_EQ(pnp_register_port_resource(none, 0, 0x220, 0x220, 0, 16, 0), 0);
	EXPECT_EQ(pnp_auto_config_dev(none), -EBUSY) << "align 0 cannot step past the reservation";
	EXPECT_TRUE(list_empty(&none->resources));
	EXPECT_NE(host_log.find("couldn't assign io 0 (min 0x220 max 0x220)"), std::string::npos);
	EXPECT_NE(host_log.find("unable to assign resources"), std::string::npos);
	EXPECT_EQ(pnp_auto_config_dev(dev("ABC0003", 0)), -ENODEV) << "not configurable";
}

TEST_F(pnp_fixture, irqs_are_tried_in_order_and_avoid_pci_users)
{
	// The order of preference is not numeric: 20 wins over 3, 5 wins over 3 and 7, and 7 wins over
	// 3. An empty map succeeds with a disabled IRQ, as does an optional one whose only line is
	// taken. An empty want means that the assignment must fail and leave no resource.
	struct {
		std::initializer_list<int> map;
		std::vector<unsigned int> pci, busy;
		int reserved;
		u8 flags;
		std::string want;
	} cases[] = {
		{{3, 5, 7}, {5}, {}, -1, 0, "irq 7"},
		{{3, 5, 7}, {}, {}, -1, 0, "irq 5"},
		{{3, 5, 7}, {}, {5, 7}, -1, 0, "irq 3"},
		{{3, 5, 7}, {}, {}, 5, 0, "irq 7"},
		{{3, 20}, {}, {}, -1, 0, "irq 20"},
		{{}, {}, {}, -1, 0, "irq disabled"},
		{{5}, {5}, {}, -1, IORESOURCE_IRQ_OPTIONAL, "irq disabled"},
		{{5}, {5}, {}, -1, 0, ""},
	};
	for (auto &c : cases) {
		pci_irqs = c.pci;
		irqs_busy = c.busy;
		pnp_reserve_irq[0] = c.reserved;
		// A new device for each case, never added to the bus, so an earlier choice does not count
		// against a later one: irq 7 is chosen in both the first and the fourth case.
		struct pnp_dev *d = dev("ABC0010");
		ASSERT_EQ(pnp_register_irq_resource(d, 0, irq_map(c.map), c.flags), 0);
		int rc = pnp_auto_config_dev(d);
		auto res = resources_of(d);
		EXPECT_EQ(rc, c.want.empty() ? -EBUSY : 0) << c.want;
		EXPECT_EQ(res.empty() ? std::string() : res[0], c.want);
	}
}

TEST_F(pnp_fixture, a_later_dependent_set_is_used_when_the_first_fails)
{
	// The independent IRQ is combined with one dependent set at a time. Set 0 needs 0x300-0x307,
	// which is reserved, so it fails with -EBUSY (-16) and the search goes on to set 1, which
	// supplies both the port and the DMA channel.
	struct pnp_dev *d = dev("ABC0020");
	d->num_dependent_sets = 2;
	pnp_reserve_io[0] = 0x300;
	pnp_reserve_io[1] = 8;
	ASSERT_EQ(pnp_register_irq_resource(d, 0, irq_map({9}), 0), 0); // independent
	ASSERT_EQ(pnp_register_port_resource(d, pnp_new_dependent_set(0, 0), 0x300, 0x300, 8, 8, 0), 0);
	ASSERT_EQ(pnp_register_port_resource(d, pnp_new_dependent_set(1, 1), 0x330, 0x330, 8, 8, 0), 0);
	// The mask 0x0a has bits 1 and 3 set; channel 1 is the one chosen.
	ASSERT_EQ(pnp_register_dma_resource(d, pnp_new_dependent_set(1, 1), 0x0a, 0), 0);
	// Emptied so that the messages looked for below can only come from this run.
	host_log.clear();
	ASSERT_EQ(pnp_auto_config_dev(d), 0);
	EXPECT_EQ(resources_of(d), (std::vector<std::string>{"irq 9", "io 0x330-0x337", "dma 1"}));
	EXPECT_NE(host_log.find("try dependent set 0"), std::string::npos);
	EXPECT_NE(host_log.find("pnp_assign_resources failed (-16)"), std::string::npos);
	EXPECT_NE(host_log.find("try dependent set 1"), std::string::npos);

	struct pnp_dev *d2 = dev("ABC0021");
	ASSERT_EQ(pnp_register_port_resource(d2, 0, 0x330, 0x338, 8, 8, 0), 0);
	d->active = 1; // its ranges now count for others
	// The device has to be on the bus as well as active to be seen. It holds 0x330-0x337, so d2 is
	// moved one step of 8 on, to 0x338.
	ASSERT_EQ(pnp_add_device(d), 0);
	ASSERT_EQ(pnp_auto_config_dev(d2), 0);
	EXPECT_EQ(resources_of(d2), (std::vector<std::string>{"io 0x338-0x33f"})) << "another device's range is taken";
	// The flag was set by hand, so it is put back before TearDown removes the device.
	d->active = 0;
}

TEST_F(pnp_fixture, the_resources_file_sets_and_shows_a_configuration)
{
	struct pnp_dev *d = dev("ABC0030");
	ASSERT_EQ(pnp_add_device(d), 0);
	char buf[4096];
	// Leading blanks and upper case are accepted. Parsing ends at the unknown word, so the mem
	// range after it is not set, but what came before is kept and the whole length is reported as
	// written.
	std::string cmd = "  SET io 0x300 - 0x307 irq 5 bogus mem 0x1000";
	EXPECT_EQ(pnp_attr_resources.store(&d->dev, &pnp_attr_resources, cmd.c_str(), cmd.size()),
		  static_cast<ssize_t>(cmd.size()));
	EXPECT_EQ(resources_of(d), (std::vector<std::string>{"io 0x300-0x307", "irq 5"}));
	ssize_t n = pnp_attr_resources.show(&d->dev, &pnp_attr_resources, buf);
	EXPECT_EQ(std::string(buf, n), "state = disabled\nio 0x300-0x307\nirq 5\n");
	std::string clear = "clear";
	EXPECT_EQ(pnp_attr_resources.store(&d->dev, &pnp_attr_resources, clear.c_str(), clear.size()), 5);
	EXPECT_TRUE(list_empty(&d->resources));
	// Stands in for a driver's claim: while the device is attached, its resources cannot be
	// written.
	d->status = PNP_ATTACHED;
	EXPECT_EQ(pnp_attr_resources.store(&d->dev, &pnp_attr_resources, cmd.c_str(), cmd.size()), -EBUSY);
	d->status = PNP_READY;

	ASSERT_EQ(pnp_register_irq_resource(d, pnp_new_dependent_set(0, 0), irq_map({2, 5}), IORESOURCE_IRQ_HIGHEDGE), 0);
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x220, 0x280, 0x20, 16, PNP_PORT_FLAG_16BITADDR), 0);
	ASSERT_EQ(pnp_register_dma_resource(d, pnp_new_dependent_set(1, 2), 0, IORESOURCE_DMA_16BIT), 0);
	n = pnp_attr_options.show(&d->dev, &pnp_attr_options, buf);
	EXPECT_EQ(std::string(buf, n), "Dependent: 00 - Priority preferred\n"
				       "  irq 2/9,5 High-Edge\n"
				       "port 0x220-0x280, align 0x1f, size 0x10, 16-bit address decoding\n"
				       "Dependent: 01 - Priority functional\n"
				       "  dma <none> 16-bit compatible\n");
	n = pnp_attr_id.show(&d->dev, &pnp_attr_id, buf);
	EXPECT_EQ(std::string(buf, n), "ABC0030\n");
}

TEST_F(pnp_fixture, a_card_entry_matches_only_cards_with_all_its_devices)
{
	static const struct pnp_card_device_id ids[] = {
		{"CRD0001", 0, {{"DEV0001"}, {"DEV0002"}}},
		{"", 0, {}},
	};
	struct pnp_card_driver drv = {};
	drv.id_table = ids;
	// Both cards carry the identifier that the entry asks for, so only their devices can tell them
	// apart: the second one lacks DEV0002.
	struct pnp_card *both = pnp_alloc_card(&proto, 1, "CRD0001"), *one = pnp_alloc_card(&proto, 2, "CRD0001");
	ASSERT_TRUE(both && one);
	struct pnp_dev *a = dev("DEV0001"), *b = dev("DEV0002"), *c = dev("DEV0001");
	ASSERT_EQ(pnp_add_card_device(both, a), 0);
	ASSERT_EQ(pnp_add_card_device(both, b), 0);
	ASSERT_EQ(pnp_add_card_device(one, c), 0);
	// The name is made of the protocol, card and device numbers; b was the second device made,
	// hence 02.
	EXPECT_STREQ(dev_name(&b->dev), "00:01.02");
	EXPECT_EQ(pnp_match_card(&drv, both), &ids[0]);
	EXPECT_EQ(pnp_match_card(&drv, one), nullptr);
	// The devices outlive the cards, as TearDown releases them later, so they are taken off the
	// card lists before the cards go.
	for (struct pnp_dev *d : {a, b, c})
		list_del_init(&d->card_list);
	put_device(&both->dev);
	put_device(&one->dev);
}

// Shows each option with its dependent set in front. Whatever is not a port range is printed as an
// IRQ, so it suits only devices with these two kinds of option.
std::vector<std::string> options_of(struct pnp_dev *d)
{
	std::vector<std::string> out;
	struct pnp_option *o;
	char buf[128];
	list_for_each_entry(o, &d->options, list) {
		if (o->type == IORESOURCE_IO)
			snprintf(buf, sizeof(buf), "%u:io %#lx-%#lx", pnp_option_set(o), (unsigned long)o->u.port.min,
				 (unsigned long)o->u.port.max);
		else
			snprintf(buf, sizeof(buf), "%u:irq%s", pnp_option_set(o),
				 (o->u.irq.flags & IORESOURCE_IRQ_OPTIONAL) ? " optional" : "");
		out.push_back(buf);
	}
	return out;
}

TEST_F(pnp_fixture, quirks_correct_the_option_lists_of_known_cards)
{
	// The two added ranges lie 0x400 and 0x800 above 0x620, and they must come directly after it,
	// ahead of the IRQ.
	struct pnp_dev *awe = dev("CTL0021");
	ASSERT_EQ(pnp_register_port_resource(awe, pnp_new_dependent_set(0, 0), 0x620, 0x620, 1, 4, 0), 0);
	ASSERT_EQ(pnp_register_irq_resource(awe, pnp_new_dependent_set(0, 0), irq_map({5}), 0), 0);
	pnp_fixup_device(awe);
	EXPECT_EQ(options_of(awe),
		  (std::vector<std::string>{"0:io 0x620-0x620", "0:io 0xa20-0xa20", "0:io 0xe20-0xe20", "0:irq"}));

	// Each set is repeated with its IRQ made optional, and the copies follow the originals: set 0
	// returns as set 2 and set 1 as set 3.
	struct pnp_dev *azt = dev("AZT0002");
	azt->num_dependent_sets = 2;
	for (unsigned int set = 0; set < 2; set++) {
		ASSERT_EQ(pnp_register_port_resource(azt, pnp_new_dependent_set(set, 0), 0x220 + set, 0x220 + set, 1, 16, 0),
			  0);
		ASSERT_EQ(pnp_register_irq_resource(azt, pnp_new_dependent_set(set, 0), irq_map({5}), 0), 0);
	}
	pnp_fixup_device(azt);
	EXPECT_EQ(azt->num_dependent_sets, 4u);
	EXPECT_EQ(options_of(azt), (std::vector<std::string>{"0:io 0x220-0x220", "0:irq", "1:io 0x221-0x221", "1:irq",
							      "2:io 0x220-0x220", "2:irq optional", "3:io 0x221-0x221",
							      "3:irq optional"}));

	// Only the third port option changes: its maximum rises from 0x240 to 0x2b0, while the first
	// two stay fixed.
	struct pnp_dev *sb = dev("CTL0031");
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(pnp_register_port_resource(sb, pnp_new_dependent_set(0, 0), 0x220 + 0x10 * i, 0x220 + 0x10 * i, 1,
						     4, 0),
			  0);
	pnp_fixup_device(sb);
	EXPECT_EQ(options_of(sb), (std::vector<std::string>{"0:io 0x220-0x220", "0:io 0x230-0x230", "0:io 0x240-0x2b0"}));
}

TEST(pnp_reserve, numbers_fill_the_table_while_commas_follow)
{
	// A number is read only while a comma leads to it. A blank ends the list, as does an empty
	// field, so the 7 after two commas is ignored. A fifth number finds the table full, and
	// entries not reached keep -1.
	struct {
		const char *text;
		int n;
		std::vector<int> want;
	} cases[] = {
		{"3,4,5", 3, {3, 4, 5, -1}},
		{"3 4", 1, {3, -1, -1, -1}},
		{"0x10,,7", 1, {16, -1, -1, -1}},
		{"1,2,3,4,5", 4, {1, 2, 3, 4}},
	};
	for (auto &c : cases) {
		int table[4] = {-1, -1, -1, -1};
		// The parser is given a writable copy, not the literal itself.
		std::string s = c.text;
		EXPECT_EQ(pnp_parse_reserve(s.data(), table, 4), c.n) << c.text;
		EXPECT_EQ(std::vector<int>(table, table + 4), c.want) << c.text;
	}
}

} // namespace

// The DMI scan over the BIOS areas of QEMU's firmware and over crafted
// tables: anchors, revisions, identity slots, device records, the walk's
// bounds and the reading of fields within each structure's own length.
#include <quarn/dmi.h>
#include <quarn/string.h>
#include "host_shims.h"
#include "qemu_smbios_dumps.h"
#include <gtest/gtest.h>
#include <array>

// Runs the DMI scan against a simulated first mebibyte of physical memory. The mapping functions
// are replaced by ones that return pointers into phys and count the mappings still open. A test
// places a table and its anchor, or a dump from QEMU, before calling dmi_scan_bios_area, then
// checks the log, slots, devices or walk. Tests that loop over rows call SetUp again for each row,
// so that no row sees the memory, decoded state or log of the one before.
extern "C" void host_dmi_reset(void);

namespace {

// Physical memory below 1 MiB, where the BIOS area and the tables lie.
std::vector<u8> phys(0x100000);
// A mapping that fails is not counted, so unmapping after a failure would drive this below zero
// and fail TearDown.
int mapped; // mappings not yet undone

void *map(unsigned long at, unsigned long size)
{
	// The first test keeps the subtraction from wrapping below zero, and subtracting instead of
	// adding keeps a huge size from wrapping the sum.
	if (at > phys.size() || size > phys.size() - at)
		return nullptr;
	mapped++;
	return phys.data() + at;
}

} // namespace

extern "C" void *early_ioremap(unsigned long at, unsigned long size) { return map(at, size); }
// The address and size are ignored; only the balance of maps and unmaps is checked.
extern "C" void early_iounmap(void *, unsigned long) { mapped--; }
extern "C" void *ioremap_cache(unsigned long at, unsigned long size) { return map(at, size); }
extern "C" void iounmap(volatile void *) { mapped--; }

namespace {

// A table built structure by structure: formatted bytes after the header,
// then strings.
struct table {
	std::vector<u8> bytes;
	u16 count = 0;

	// Structures are packed in call order without padding, and returning the table lets calls be
	// chained.
	table &add(u8 type, std::vector<u8> fields, std::vector<std::string> strings = {})
	{
		bytes.push_back(type);
		// The length covers the four-byte header and the fields but not the strings: five fields
		// give 9.
		bytes.push_back((u8)(4 + fields.size()));
		// The handle's low byte is the structure's index and its high byte stays zero.
		bytes.push_back((u8)count);
		bytes.push_back(0);
		bytes.insert(bytes.end(), fields.begin(), fields.end());
		// Copying size() + 1 bytes takes each string's terminator along; the zero pushed at the
		// end then closes the set, so "v" and "name" become v, 0, n, a, m, e, 0, 0.
		for (auto &s : strings)
			bytes.insert(bytes.end(), s.c_str(), s.c_str() + s.size() + 1);
		// A structure without strings still ends in two zeros, one from here and one from the line
		// after.
		if (strings.empty())
			bytes.push_back(0);
		bytes.push_back(0);
		count++;
		return *this;
	}
};

constexpr unsigned long table_at = 0xE0000;

// Multi-byte values are stored low byte first, so a length of 0x1234 becomes 0x34, 0x12.
std::array<u8, 15> anchor(u16 len, u32 base, u16 num, u8 rev)
{
	std::array<u8, 15> a = {'_', 'D', 'M', 'I', '_', 0, (u8)len, (u8)(len >> 8), (u8)base, (u8)(base >> 8),
				(u8)(base >> 16), (u8)(base >> 24), (u8)num, (u8)(num >> 8), rev};
	u8 sum = 0;
	for (u8 b : a)
		sum = (u8)(sum + b);
	// Byte 5 was zero while summing, so storing the negated sum makes all 15 bytes add up to zero
	// modulo 256: if the others sum to 0xF0, it becomes 0x10.
	a[5] = (u8)-sum;
	return a;
}

struct dmi_fixture : ::testing::Test {
	void SetUp() override
	{
		std::fill(phys.begin(), phys.end(), 0);
		host_dmi_reset();
		host_log.clear();
		// Rows that call SetUp start from zero again, so TearDown sees only the last row's
		// balance; the dump test therefore also checks it inside its loop.
		mapped = 0;
	}
	void TearDown() override { EXPECT_EQ(mapped, 0) << "a mapping was left behind"; }

	void place_anchor(unsigned long at, const std::array<u8, 15> &a) { memcpy(&phys[at], a.data(), a.size()); }
	void place(const table &t, u8 rev = 0x28, unsigned long anchor_at = 0xF0100)
	{
		memcpy(&phys[table_at], t.bytes.data(), t.bytes.size());
		place_anchor(anchor_at, anchor((u16)t.bytes.size(), table_at, t.count, rev));
	}
	void scan(const table &t, u8 rev = 0x28)
	{
		place(t, rev);
		dmi_scan_bios_area();
	}
	// Passing each record back in as the starting point yields the next one; null both starts and
	// ends the loop.
	std::vector<std::pair<int, std::string>> devices()
	{
		std::vector<std::pair<int, std::string>> all;
		for (const dmi_device *d = nullptr; (d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d));)
			all.emplace_back(d->type, d->name);
		return all;
	}
};

// The added quotes tell a slot set to an empty string from one that is unset.
std::string slot(int field)
{
	const char *s = dmi_get_system_info(field);
	return s ? std::string("\"") + s + "\"" : "null";
}

using devlist = std::vector<std::pair<int, std::string>>;

TEST_F(dmi_fixture, qemu_firmware_areas_give_their_identity)
{
	struct row {
		const char *dump;
		const char *message;
		std::vector<std::pair<int, const char *>> slots; // "null" for unset
		devlist devs;
	};
	const std::vector<row> rows = {
	    {"pc_plain", "<6>DMI 2.8 present.\n",
	     {{DMI_BIOS_VENDOR, "\"SeaBIOS\""},
	      {DMI_BIOS_DATE, "\"04/01/2014\""},
	      {DMI_SYS_VENDOR, "\"QEMU\""},
	      {DMI_PRODUCT_NAME, "\"Standard PC (i440FX + PIIX, 1996)\""},
	      {DMI_PRODUCT_VERSION, "\"pc-i440fx-7.2\""},
	      {DMI_PRODUCT_SERIAL, "\"\""},
	      {DMI_PRODUCT_UUID, "null"},
	      {DMI_BOARD_VENDOR, "null"},
	      {DMI_CHASSIS_VENDOR, "\"QEMU\""},
	      {DMI_CHASSIS_TYPE, "\"1\""},
	      {DMI_CHASSIS_VERSION, "\"pc-i440fx-7.2\""}},
	     {}},
	    {"q35_plain", "<6>DMI 2.8 present.\n",
	     {{DMI_PRODUCT_NAME, "\"Standard PC (Q35 + ICH9, 2009)\""}, {DMI_BOARD_NAME, "null"}},
	     {}},
	    {"pc_quanta", "<6>DMI 2.8 present.\n", {{DMI_BOARD_VENDOR, "\"Quanta\""}, {DMI_BOARD_NAME, "\"30B9\""}}, {}},
	    {"q35_ibm", "<6>DMI 2.8 present.\n", {{DMI_BOARD_VENDOR, "\"IBM\""}, {DMI_BOARD_NAME, "\"2635FA0\""}}, {}},
	    {"q35_lenovo", "<6>DMI 2.8 present.\n",
	     {{DMI_SYS_VENDOR, "\"LENOVO\""},
	      {DMI_PRODUCT_NAME, "\"7663A12\""},
	      {DMI_PRODUCT_VERSION, "\"ThinkPad T61\""},
	      {DMI_PRODUCT_SERIAL, "\"S123\""},
	      {DMI_PRODUCT_UUID, "\"78563412-BC9A-F0DE-1122-334455667788\""},
	      {DMI_CHASSIS_VENDOR, "\"QEMU\""},
	      {DMI_CHASSIS_TYPE, "\"1\""}},
	     {}},
	    {"pc_blank_product", "<6>DMI 2.8 present.\n", {{DMI_PRODUCT_NAME, "\"        \""}}, {}},
	    {"pc_oem", "<6>DMI 2.8 present.\n", {}, {{DMI_DEV_TYPE_OEM_STRING, "Hello"}}},
	    {"pc_entry64", "<6>DMI not present or invalid.\n",
	     {{DMI_BIOS_VENDOR, "null"}, {DMI_SYS_VENDOR, "null"}, {DMI_CHASSIS_TYPE, "null"}},
	     {}},
	};
	for (const row &r : rows) {
		SetUp();
		const smbios_dump *d = nullptr;
		for (const smbios_dump &x : smbios_dumps)
			if (!strcmp(x.name, r.dump))
				d = &x;
		// This has to stop the test, because d is dereferenced on the next line.
		ASSERT_NE(d, nullptr) << r.dump;
		memcpy(&phys[d->phys], d->bytes, d->len);
		dmi_scan_bios_area();
		// The whole log is compared, so an extra message fails the row as well.
		EXPECT_EQ(host_log, r.message) << d->qemu_options;
		for (auto &[field, want] : r.slots)
			EXPECT_EQ(slot(field), want) << d->qemu_options << " slot " << field;
		EXPECT_EQ(devices(), r.devs) << d->qemu_options;
		bool present = strstr(r.message, "present.") && !strstr(r.message, "not present");
		EXPECT_EQ(dmi_available, present) << d->qemu_options;
		EXPECT_EQ(mapped, 0) << d->qemu_options;
	}
}

TEST_F(dmi_fixture, quirk_tables_match_the_dumped_boards)
{
	// The empty last entry ends the table.
	static const dmi_system_id quanta[] = {
	    {.ident = "dv9000z", .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B9")}},
	    {.ident = "dv6000", .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B8")}},
	    {}};
	for (const smbios_dump &d : smbios_dumps) {
		SetUp();
		memcpy(&phys[d.phys], d.bytes, d.len);
		dmi_scan_bios_area();
		// Both entries ask for the same vendor but differ in the board name, and every pair of an
		// entry must match, so the Quanta dump gives 1, not 2.
		EXPECT_EQ(dmi_check_system(quanta), strcmp(d.name, "pc_quanta") ? 0 : 1) << d.qemu_options;
	}
}

TEST_F(dmi_fixture, anchors_are_checked_and_the_revision_printed)
{
	struct row {
		const char *what;
		bool bad_sum_first; // a broken anchor at a lower offset
		unsigned long anchor_at;
		u8 rev;
		const char *log;
	};
	// The revision's high digit is the major number and its low digit the minor, so 0x26 prints as
	// 2.6, while zero prints no number. The scan steps by 16 bytes: 0xFFFF0 is the last step below
	// 1 MiB, and the valid anchor at 0xF0108 falls between two steps and is missed.
	const row rows[] = {
	    {"revision 2.8", false, 0xF0100, 0x28, "<6>DMI 2.8 present.\n"},
	    {"revision 2.6", false, 0xF0100, 0x26, "<6>DMI 2.6 present.\n"},
	    {"revision 0", false, 0xF0100, 0x00, "<6>DMI present.\n"},
	    {"bad sum skipped, next offset found", true, 0xF0100, 0x28, "<6>DMI 2.8 present.\n"},
	    {"last offset of the area", false, 0xFFFF0, 0x24, "<6>DMI 2.4 present.\n"},
	    {"off the 16-byte grid", false, 0xF0108, 0x28, "<6>DMI not present or invalid.\n"},
	};
	table t;
	t.add(0, {1, 2, 0, 0, 3}, {"vendor", "version", "12/31/99"});
	for (const row &r : rows) {
		SetUp();
		memcpy(&phys[table_at], t.bytes.data(), t.bytes.size());
		if (r.bad_sum_first) {
			auto bad = anchor((u16)t.bytes.size(), table_at + 0x100, t.count, 0x99);
			// Flipping one bit leaves the signature intact, so only the checksum can reject this
			// anchor. Its revision 0x99 would show up in the log if it were accepted.
			bad[5] ^= 1;
			place_anchor(0xF0000, bad);
		}
		place_anchor(r.anchor_at, anchor((u16)t.bytes.size(), table_at, t.count, r.rev));
		dmi_scan_bios_area();
		EXPECT_EQ(host_log, r.log) << r.what;
		bool found = !strstr(r.log, "not present");
		EXPECT_EQ(slot(DMI_BIOS_VENDOR), found ? "\"vendor\"" : "null") << r.what;
	}
}

TEST_F(dmi_fixture, a_table_that_cannot_be_mapped_lets_the_scan_go_on)
{
	table t;
	t.add(1, {1, 0, 0, 0}, {"second"});
	memcpy(&phys[table_at], t.bytes.data(), t.bytes.size());
	// The base lies past the end of phys, so the mapping returns null after the revision has been
	// logged. The scan must then go on to the anchor 16 bytes further, hence two messages.
	place_anchor(0xF0000, anchor(0x100, 0xFFFFFFF0, 1, 0x27)); // beyond memory
	place_anchor(0xF0010, anchor((u16)t.bytes.size(), table_at, 1, 0x28));
	dmi_scan_bios_area();
	EXPECT_EQ(host_log, "<6>DMI 2.7 present.\n<6>DMI 2.8 present.\n");
	EXPECT_EQ(slot(DMI_SYS_VENDOR), "\"second\"");
}

TEST_F(dmi_fixture, blank_strings_and_uuids)
{
	struct row {
		const char *what;
		std::string product;
		std::vector<u8> uuid;
		const char *want_product, *want_uuid;
	};
	// UUID bytes are expected in storage order: 0x12, 0x34, 0x56, 0x78 prints as 12345678, with no
	// group swapped. All ones or all zeros leave the slot unset.
	std::vector<u8> ff(16, 0xFF), zero(16, 0), mixed = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
							    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	// A string that starts with eight spaces is expected as exactly eight, whatever follows them;
	// seven spaces are kept as they are.
	const row rows[] = {
	    {"eight spaces", "        ", mixed, "\"        \"", "\"12345678-9ABC-DEF0-1122-334455667788\""},
	    {"nine spaces", "         ", ff, "\"        \"", "null"},
	    {"eight spaces then text", "        x", zero, "\"        \"", "null"},
	    {"seven spaces", "       ", ff, "\"       \"", "null"},
	};
	for (const row &r : rows) {
		SetUp();
		// These four string numbers fill offsets 4 to 7, which puts the UUID at offset 8.
		std::vector<u8> f = {1, 2, 0, 0};
		f.insert(f.end(), r.uuid.begin(), r.uuid.end());
		table t;
		t.add(1, f, {"maker", r.product});
		scan(t);
		EXPECT_EQ(slot(DMI_PRODUCT_NAME), r.want_product) << r.what;
		EXPECT_EQ(slot(DMI_PRODUCT_UUID), r.want_uuid) << r.what;
	}
}

TEST_F(dmi_fixture, first_structure_wins_and_strings_past_the_last_are_empty)
{
	table t;
	t.add(2, {1, 9, 0, 0, 0}, {"board one"}) // board name: string 9 does not exist
	    .add(2, {2, 1, 1, 0, 0}, {"name two", "vendor two"});
	scan(t);
	EXPECT_EQ(slot(DMI_BOARD_VENDOR), "\"board one\"");
	// An empty string counts as set, so "name two" from the second structure does not replace it.
	EXPECT_EQ(slot(DMI_BOARD_NAME), "\"\"");
	EXPECT_EQ(slot(DMI_BOARD_VERSION), "\"\""); // string 0, set by the first
	EXPECT_EQ(dmi_name_in_vendors("board"), 1);
	// The second board's strings lost to the first's, so its vendor cannot be found.
	EXPECT_EQ(dmi_name_in_vendors("two"), 0);
}

TEST_F(dmi_fixture, devices_newest_first_with_ipmi_last_and_no_duplicates)
{
	table t;
	// Type 10 holds pairs of device type and string number, with bit 7 of the type meaning
	// enabled: 0x83 is an enabled type 3, and 0x05 is a disabled type 5. Type 41 has the string
	// number first, so {1, 0x87} is an enabled type 7 named by string 1.
	t.add(10, {0x83, 1, 0x83, 1, 0x05, 2, 0x85, 2}, {"video", "sound"}) // a duplicate and a disabled entry
	    .add(38, {0x01, 0x02})
	    .add(41, {1, 0x87}, {"nic"})
	    .add(41, {1, 0x08}, {"disabled"})
	    .add(11, {3}, {"oem a", "        ", "oem c"});
	scan(t);
	// New records go to the front, which reverses the table order, while the IPMI record goes to
	// the end although its structure comes second. The blank OEM string gives no record.
	const devlist want = {{DMI_DEV_TYPE_OEM_STRING, "oem c"},
			      {DMI_DEV_TYPE_OEM_STRING, "oem a"},
			      {7, "nic"},
			      {5, "sound"},
			      {3, "video"},
			      {DMI_DEV_TYPE_IPMI, "IPMI controller"}};
	EXPECT_EQ(devices(), want);
	const dmi_device *ipmi = dmi_find_device(DMI_DEV_TYPE_IPMI, nullptr, nullptr);
	ASSERT_NE(ipmi, nullptr);
	ASSERT_NE(ipmi->device_data, nullptr);
	// The data begins with the structure's own header: type 38 (0x26), length 6 and handle 1 in
	// two bytes, followed by the two field bytes.
	EXPECT_EQ(memcmp(ipmi->device_data, "\x26\x06\x01\x00\x01\x02", 6), 0);
	EXPECT_EQ(dmi_find_device(5, "sound", nullptr)->type, 5);
	EXPECT_EQ(dmi_find_device(5, "video", nullptr), nullptr);
}

// Fields lie within a structure's own length; bytes beyond it are its
// strings or the next structure, never fields.
TEST_F(dmi_fixture, short_structures_have_no_fields_beyond_their_length)
{
	table t;
	t.add(10, {0x83}, {"not an entry"}) // five bytes: no entry
	    .add(1, {1, 0, 0, 0, 0xAA, 0xBB}, {"maker"}) // UUID cut short
	    .add(3, {1}, {"chassis"})                    // no type byte
	    .add(11, {}, {"no count"})
	    .add(41, {1}, {"no type"})
	    .add(0, {1}, {"bios"}); // version and date beyond the length
	// A header shorter than itself: its string area starts inside it.
	const u8 tiny[] = {10, 3, 0x83, 'v', 0, 0};
	// With length 3 the strings start at offset 3, so "v" and the two zeros end this structure
	// after six bytes and the walk can go on to the next.
	t.bytes.insert(t.bytes.begin(), tiny, tiny + sizeof(tiny));
	// The bytes were inserted without add(), so the count is raised by hand; otherwise the walk
	// would stop before the last structure.
	t.count++;
	scan(t);
	EXPECT_EQ(devices(), devlist{});
	EXPECT_EQ(slot(DMI_SYS_VENDOR), "\"maker\"");
	EXPECT_EQ(slot(DMI_PRODUCT_UUID), "null");
	EXPECT_EQ(slot(DMI_CHASSIS_VENDOR), "\"chassis\"");
	EXPECT_EQ(slot(DMI_CHASSIS_TYPE), "null");
	EXPECT_EQ(slot(DMI_BIOS_VENDOR), "\"bios\"");
	// A string field beyond the length gives an empty string, not an unset slot, which is also why
	// the year below is 0 and not -1.
	EXPECT_EQ(slot(DMI_BIOS_VERSION), "\"\"");
	EXPECT_EQ(slot(DMI_BIOS_DATE), "\"\"");
	EXPECT_EQ(dmi_get_year(DMI_BIOS_DATE), 0);
}

// The callback receives only the header, so the types collect in a global that each test clears
// before walking.
std::vector<int> walked_types;
void record(const dmi_header *dm) { walked_types.push_back(dm->type); }

TEST_F(dmi_fixture, the_walk_stops_at_the_count_and_the_end_of_the_table)
{
	struct row {
		const char *what;
		int cut;   // bytes taken off the end of the table length
		int count; // structure count in the anchor
		std::vector<int> types;
	};
	// The three structures take 12, 11 and 17 bytes, 40 in all. Cutting 1 leaves the last closing
	// zero outside the table; cutting 15 leaves 25 bytes, only two of them from the third header.
	const row rows[] = {
	    {"whole table", 0, 3, {0, 1, 2}},
	    {"count stops early", 0, 2, {0, 1}},
	    {"count beyond the table", 0, 9, {0, 1, 2}},
	    {"last strings run past the length", 1, 3, {0, 1}},
	    {"last header cut short", 15, 3, {0, 1}},
	};
	for (const row &r : rows) {
		SetUp();
		table t;
		t.add(0, {1, 0, 0, 0, 0}, {"b"}).add(1, {1, 0, 0, 0}, {"s"}).add(2, {1, 2, 0, 0, 0}, {"v", "name"});
		memcpy(&phys[table_at], t.bytes.data(), t.bytes.size());
		place_anchor(0xF0000, anchor((u16)(t.bytes.size() - r.cut), table_at, (u16)r.count, 0x28));
		dmi_scan_bios_area();
		walked_types.clear();
		EXPECT_EQ(dmi_walk(record), 0) << r.what;
		EXPECT_EQ(walked_types, r.types) << r.what;
		// The board name comes from the third structure, so this checks that the start-up scan
		// stopped where the walk did.
		EXPECT_EQ(slot(DMI_BOARD_NAME), r.types.size() == 3 ? "\"name\"" : "null") << r.what;
	}
	SetUp();
	dmi_scan_bios_area();
	EXPECT_EQ(dmi_walk(record), -1);
}

TEST_F(dmi_fixture, a_formatted_length_past_the_table_is_not_decoded)
{
	// The length byte claims 240 bytes in a table of 11, so the structure is neither decoded nor
	// passed to the callback. Otherwise the vendor would read "x".
	std::vector<u8> t = {1, 0xF0, 0, 0, 1, 0, 0, 0, 'x', 0, 0};
	memcpy(&phys[table_at], t.data(), t.size());
	place_anchor(0xF0000, anchor((u16)t.size(), table_at, 1, 0x28));
	dmi_scan_bios_area();
	walked_types.clear();
	EXPECT_EQ(dmi_walk(record), 0);
	EXPECT_EQ(walked_types, std::vector<int>{});
	EXPECT_EQ(slot(DMI_SYS_VENDOR), "null");
}

TEST_F(dmi_fixture, years_of_bios_dates)
{
	struct row {
		const char *date; // null: no BIOS structure
		int year;
	};
	// Two-digit years are given a century: 99 becomes 1999, while 95 becomes 2095. The 08 has to
	// be read as decimal, since it is not a valid octal number. A date without slashes gives 0,
	// and a missing one -1.
	const row rows[] = {
	    {"12/31/99", 1999}, {"01/01/05", 2005}, {"01/01/08", 2008}, {"04/01/2014", 2014},
	    {"2008", 0},        {"", 0},            {"01/01/95", 2095}, {nullptr, -1},
	};
	for (const row &r : rows) {
		SetUp();
		table t;
		if (r.date)
			t.add(0, {1, 2, 0, 0, 3}, {"v", "1.0", *r.date ? r.date : "        "});
		else
			t.add(1, {1, 0, 0, 0}, {"maker"});
		// The date's string number is the fifth field byte, after the four header bytes. It must
		// be zeroed before the scan decodes it.
		if (r.date && !*r.date)
			t.bytes[4 + 4] = 0; // date string number 0
		scan(t);
		EXPECT_EQ(dmi_get_year(DMI_BIOS_DATE), r.year) << (r.date ? r.date : "missing");
	}
}

TEST_F(dmi_fixture, match_tables)
{
	table t;
	t.add(2, {1, 2, 0, 0, 0}, {"Quanta Computer", "30B9"});
	scan(t);
	static int calls;
	// The lambda captures nothing, so it converts to a plain function pointer; it can still count
	// because calls is static. Its nonzero result ends the search.
	static auto stop = [](const dmi_system_id *) { return ++calls, 1; };
	static const dmi_system_id list[] = {
	    {.ident = "empty pairs match every machine"},
	    {.ident = "substring", .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta")}},
	    {.ident = "unset slot", .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_SYS_VENDOR, "")}},
	    {.callback = stop, .ident = "stops", .matches = {DMI_MATCH(DMI_BOARD_NAME, "30B9")}},
	    {.ident = "no pairs, after the stop"},
	    {}};
	calls = 0;
	// The first, second and fourth entries match, and the one that stops the search is counted
	// too. The third fails because an unset slot does not match even an empty string.
	EXPECT_EQ(dmi_check_system(list), 3);
	EXPECT_EQ(calls, 1);
	SetUp();
	dmi_scan_bios_area(); // no table: only the entry without pairs matches
	// Starting at list + 1 leaves out the first entry without pairs, so the one after the stop
	// gives the single match.
	EXPECT_EQ(dmi_check_system(list + 1), 1);
}

TEST_F(dmi_fixture, pool_exhaustion_drops_strings_with_a_message)
{
	std::string big(1500, 'a'), second(600, 'b');
	table t;
	t.add(0, {1, 2, 0, 0, 0}, {big, second});
	scan(t);
	EXPECT_EQ(slot(DMI_BIOS_VENDOR), "\"" + big + "\"");
	EXPECT_EQ(slot(DMI_BIOS_VERSION), "null");
	// The 601 bytes are the 600 characters of the second string plus its terminator.
	EXPECT_NE(host_log.find("<3>dmi_string: cannot allocate 601 bytes.\n"), std::string::npos) << host_log;
	EXPECT_EQ(slot(DMI_BIOS_DATE), "\"\""); // what is left still fits
}

} // namespace

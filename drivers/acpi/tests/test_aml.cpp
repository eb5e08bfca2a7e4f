// The AML interpreter over crafted blocks and over QEMU's own DSDTs, with
// I/O ports and PCI configuration simulated.
#include "../aml.h"
#include "aml_writer.h"
#include "host_shims.h"
#include <quarn/slab.h>
#include <gtest/gtest.h>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

using namespace aml;

namespace {

// Builds small AML tables in memory, or reads whole DSDTs from files, loads them into the
// interpreter and checks what evaluation returns, what is logged and which simulated hardware
// changes. The OS-layer functions below back ports and PCI configuration with maps, so a test sets
// register values before a call and reads them back after it. Later tests put interrupt links,
// routing tables, _OSC and resource templates on top of the same loaded namespace. State is
// global: a test starts with fresh(), then loads, then evaluates, and link tests also call
// reset_links().
std::map<unsigned long, u32> ports;
std::vector<std::pair<unsigned long, u32>> port_writes;
std::map<std::tuple<int, int, int, u32>, u8> pci_cfg;
int stalls;

} // namespace

// A port that was never set reads as 0. The map is keyed by exact address and holds one value per
// address, so a 16-bit read at 0x102 would not pick up what was stored at 0x103; multi-byte fields
// work here because the interpreter goes byte by byte.
extern "C" acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
	*value = ports.count(port) ? ports[port] : 0;
	// Width 32 has to skip the mask, since shifting a 32-bit one by 32 is undefined.
	if (width < 32)
		*value &= (1u << width) - 1;
	return AE_OK;
}
extern "C" acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
	ports[port] = value;
	// The log keeps order and repeats, which the map cannot, so a test can ask what the last write
	// was.
	port_writes.push_back({port, value});
	return AE_OK;
}
extern "C" acpi_status acpi_os_read_memory(unsigned long, u32 *value, u32) { return *value = 0, AE_OK; }
extern "C" acpi_status acpi_os_write_memory(unsigned long, u32, u32) { return AE_OK; }
// Configuration space is kept as bytes and put together little-endian: a 16-bit read at 0x60 takes
// 0x60 as the low byte and 0x61 as the high one. Bytes never written read as 0. The segment is not
// part of the key, so devices differ by bus, device and function.
extern "C" acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *id, u32 reg, u32 *value, u32 width)
{
	u32 v = 0;
	for (u32 i = 0; i < width / 8; i++) {
		auto k = std::make_tuple((int)id->bus, (int)id->device, (int)id->function, reg + i);
		v |= (u32)(pci_cfg.count(k) ? pci_cfg[k] : 0) << (8 * i);
	}
	*value = v;
	return AE_OK;
}
// Splits the value into the same byte keys the read uses, so a wide write can be checked one
// register at a time.
extern "C" acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *id, u32 reg, u64 value, u32 width)
{
	for (u32 i = 0; i < width / 8; i++)
		pci_cfg[std::make_tuple((int)id->bus, (int)id->device, (int)id->function, reg + i)] = (u8)(value >> (8 * i));
	return AE_OK;
}
extern "C" void acpi_os_sleep(u64) {}
// A fatal opcode is signalled to the OS layer with its operands.
static int fatal_signals;
static struct acpi_signal_fatal_info last_fatal;
extern "C" acpi_status acpi_os_signal(u32 function, void *info)
{
	if (function == ACPI_SIGNAL_FATAL) {
		fatal_signals++;
		// The operands are copied, so the test can look at them after the evaluation has ended.
		last_fatal = *static_cast<struct acpi_signal_fatal_info *>(info);
	}
	return AE_OK;
}
extern "C" void acpi_os_stall(u32) { stalls++; }
extern "C" acpi_status acpi_os_execute(u32, void (*fn)(void *), void *ctx)
{
	// Deferred work runs at once on the caller's stack, so whatever the interpreter queues has
	// finished by the time the queuing call returns.
	fn(ctx);
	return AE_OK;
}

namespace {

// Empties the simulated hardware and starts a new namespace, which makes handles from an earlier
// test stale. It leaves host_log, the bus device map and the fatal counter alone; tests that
// depend on those reset them on their own. A failed assertion here returns from this helper but
// not from the test that called it.
void fresh()
{
	ports.clear();
	port_writes.clear();
	pci_cfg.clear();
	ASSERT_EQ(acpi_ns_initialize(), AE_OK);
}

// Methods run from their table's bytes: tables stay for the whole run, as the kernel's copies do.
std::deque<bytes> loaded;
// The loader gets the stored copy and not the argument, so callers may pass a temporary. Adding to
// the end of a deque leaves the existing elements where they are, and nothing is removed from it,
// so earlier tables keep their addresses.
acpi_status load(const bytes &t)
{
	loaded.push_back(t);
	return acpi_load_table((acpi_table_header *)loaded.back().data());
}

// A file that cannot be opened gives an empty vector and no error, so the tests on the QEMU tables
// check that the size exceeds the 36-byte ACPI table header before they load it.
bytes file(const char *name)
{
	std::ifstream f(std::string(AML_TEST_DIR) + "/" + name, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs \MAIN of a block holding defs and MAIN's body.
struct outcome {
	acpi_status status;
	u64 value;
};
// A load failure is returned in the same status field as an evaluation failure, with value 0, so a
// case can expect either without saying which stage it comes from. The revision goes into the
// table header and decides the integer width: inverting 0 gives 0xffffffff at revision 1 and 64
// one-bits at revision 2.
outcome run_main(const bytes &defs, const bytes &body, u8 revision = 2)
{
	fresh();
	bytes t = table(cat({defs, method("MAIN", 0, body)}), revision);
	acpi_status s = load(t);
	if (s != AE_OK)
		return {s, 0};
	u64 v = 0;
	s = acpi_evaluate_integer(nullptr, "\\MAIN", nullptr, &v);
	return {s, v};
}

// One block to run and its expected outcome. The text in `what` becomes part of the test's name,
// so it must be unique and hold only letters, digits and underscores. The value is compared only
// when AE_OK is expected.
struct aml_case {
	const char *what;
	bytes defs, body;
	acpi_status status;
	u64 value;
	u8 revision = 2;
};

const bytes L0 = local(0), L1 = local(1), L2 = local(2);

// Expected values are worked out by hand. Dividing 17 by 5 leaves remainder 2 in L0 and quotient 3
// in L1, and 3 * 10 + 2 = 32. The package case adds element 2, which is 30, to the element count
// 3. Storing 0x11223344 at byte 2 of a buffer puts 0x44 there and 0x33 at byte 3, because fields
// are little-endian. The string conversions give 123 + 16 = 139.
std::vector<aml_case> cases()
{
	// Comparisons answer all ones for true, hence ~0ull and not 1. The loop and recursion cases
	// expect an error status, which means the interpreter has to stop by itself. TEMP is called
	// twice on purpose: if TMPN outlived the first call, creating it again would collide, and the
	// sum 7 + 7 = 14 would not come out.
	return {
		{"add", {}, ret(op2(0x72, num(5), num(7))), AE_OK, 12},
		{"while_sums_one_to_ten", {},
		 cat({store(num(0), L0), store(num(1), L1),
		      while_(lop(0x92, lop(0x94, L1, num(10)), {}), cat({op2(0x72, L0, L1, L0), inc(L1)})), ret(L0)}),
		 AE_OK, 55},
		{"if_else", {}, cat({if_(lop(0x93, num(3), num(4)), ret(num(1))), else_(ret(num(2)))}), AE_OK, 2},
		{"divide_stores_remainder_and_quotient", {},
		 cat({cat({{0x78}, num(17), num(5), L0, L1}), ret(op2(0x72, op2(0x77, L1, num(10)), L0))}), AE_OK, 32},
		{"not_is_32_bits_below_revision_2", {}, ret(cat({{0x80}, num(0), none})), AE_OK, 0xffffffff, 1},
		{"not_is_64_bits_from_revision_2", {}, ret(cat({{0x80}, num(0), none})), AE_OK, ~0ull, 2},
		{"shift_and_or", {}, ret(op2(0x7d, op2(0x79, num(1), num(8)), op2(0x7b, num(0xff), num(0x0f)))), AE_OK,
		 0x10f},
		{"package_index_and_sizeof", named("PKG", package({num(10), num(20), num(30)})),
		 ret(op2(0x72, deref(index(name("PKG"), num(2))), cat({{0x87}, name("PKG")}))), AE_OK, 33},
		{"store_into_package_element", named("PKG", package({num(10), num(20)})),
		 cat({store(num(99), index(name("PKG"), num(1))), ret(deref(index(name("PKG"), num(1))))}), AE_OK, 99},
		{"index_past_package_end", named("PKG", package({num(10)})), ret(deref(index(name("PKG"), num(1)))),
		 AE_AML_PACKAGE_LIMIT, 0},
		{"buffer_field_writes_through", named("BUF", buffer(num(8), {})),
		 cat({cat({{0x8a}, name("BUF"), num(2), name("DW0")}), store(num(0x11223344), name("DW0")),
		      ret(deref(index(name("BUF"), num(3))))}),
		 AE_OK, 0x33},
		{"string_compare_and_concatenate", {},
		 ret(lop(0x93, cat({{0x73}, str("ab"), str("cd"), none}), str("abcd"))), AE_OK, ~0ull},
		// One operand a prefix of the other: the shorter is less, never equal.
		{"string_prefix_is_not_equal", {}, ret(lop(0x93, str("ab"), str("abc"))), AE_OK, 0},
		{"string_prefix_is_less", {}, ret(lop(0x95, str("ab"), str("abc"))), AE_OK, ~0ull},
		{"string_prefix_is_not_greater", {}, ret(lop(0x94, str("ab"), str("abc"))), AE_OK, 0},
		{"string_longer_is_greater", {}, ret(lop(0x94, str("abc"), str("ab"))), AE_OK, ~0ull},
		{"string_longer_is_not_less", {}, ret(lop(0x95, str("abc"), str("ab"))), AE_OK, 0},
		{"empty_string_is_less", {}, ret(lop(0x95, str(""), str("a"))), AE_OK, ~0ull},
		{"buffer_prefix_is_not_equal", {},
		 ret(lop(0x93, buffer(num(2), {1, 2}), buffer(num(3), {1, 2, 3}))), AE_OK, 0},
		{"buffer_prefix_is_less", {}, ret(lop(0x95, buffer(num(2), {1, 2}), buffer(num(3), {1, 2, 3}))), AE_OK,
		 ~0ull},
		{"buffer_prefix_is_not_greater", {},
		 ret(lop(0x94, buffer(num(2), {1, 2}), buffer(num(3), {1, 2, 3}))), AE_OK, 0},
		{"buffer_longer_is_greater", {}, ret(lop(0x94, buffer(num(3), {1, 2, 3}), buffer(num(2), {1, 2}))), AE_OK,
		 ~0ull},
		{"buffer_longer_is_not_less", {}, ret(lop(0x95, buffer(num(3), {1, 2, 3}), buffer(num(2), {1, 2}))),
		 AE_OK, 0},
		{"method_arguments", method("ADD3", 3, ret(op2(0x72, op2(0x72, arg(0), arg(1)), arg(2)))),
		 ret(call("ADD3", {num(1), num(2), num(3)})), AE_OK, 6},
		{"endless_while_is_bounded", {}, cat({while_(num(1), {0xa3}), ret(num(1))}), AE_AML_INFINITE_LOOP, 0},
		{"break_leaves_while", {}, cat({store(num(0), L0), while_(num(1), cat({inc(L0), if_(lop(0x93, L0, num(3)), {0xa5})})), ret(L0)}),
		 AE_OK, 3},
		{"unknown_opcode", {}, cat({{0x02}, ret(num(1))}), AE_AML_BAD_OPCODE, 0},
		{"deep_recursion_is_bounded", method("RECU", 0, ret(call("RECU", {}))), ret(call("RECU", {})), AE_AML_NESTING,
		 0},
		{"cond_ref_of_missing_name", {}, ret(cat({{0x5b, 0x12}, name("NOPE"), none})), AE_OK, 0},
		{"cond_ref_of_present_name", named("HERE", num(4)), ret(cat({{0x5b, 0x12}, name("HERE"), none})), AE_OK,
		 ~0ull},
		{"method_local_names_go_at_return", method("TEMP", 0, cat({named("TMPN", num(7)), ret(name("TMPN"))})),
		 ret(op2(0x72, call("TEMP", {}), call("TEMP", {}))), AE_OK, 14},
		{"osi_known_and_unknown", {},
		 ret(op2(0x72, op2(0x7b, call("_OSI", {str("Module Device")}), num(1)), call("_OSI", {str("Other OS")}))),
		 AE_OK, 1},
		{"to_integer_of_decimal_and_hex_strings", {},
		 ret(op2(0x72, cat({{0x99}, str("123"), none}), cat({{0x99}, str("0x10"), none}))), AE_OK, 139},
		{"match_finds_first_equal", named("PKG", package({num(4), num(9), num(9)})),
		 ret(cat({{0x89}, name("PKG"), {1}, num(9), {0}, num(0), num(0)})), AE_OK, 1},
		{"undefined_name", {}, ret(name("NONE")), AE_NOT_FOUND, 0},
		{"divide_by_zero", {}, ret(op2(0x85, num(1), num(0))), AE_AML_DIVIDE_BY_ZERO, 0},
	};
}

class aml_cases : public ::testing::TestWithParam<aml_case> {};

// The log is cleared before the run so that the message check sees this case alone. A failing case
// must also have logged the table and offset where it stopped, whether loading or evaluation
// failed.
TEST_P(aml_cases, evaluates)
{
	const aml_case &c = GetParam();
	host_log.clear();
	outcome o = run_main(c.defs, c.body, c.revision);
	EXPECT_EQ(o.status, c.status) << c.what << ": " << acpi_format_exception(o.status) << "\n" << host_log;
	if (c.status == AE_OK)
		EXPECT_EQ(o.value, c.value) << c.what;
	else
		EXPECT_NE(host_log.find("in DSDT at offset 0x"), std::string::npos) << host_log;
}

INSTANTIATE_TEST_SUITE_P(table, aml_cases, ::testing::ValuesIn(cases()),
			 [](const ::testing::TestParamInfo<aml_case> &i) { return std::string(i.param.what); });

// LOW_ and HIGH are the two halves of port 0x100, the unnamed entry skips port 0x101, and WRD_
// covers 0x102 and 0x103. Writing 5 to HIGH has to read 0x3a first and write back 0x5a, so LOW_
// still reads 0xa. WRD_ takes its low byte from the lower port: 0x12 and 0x34 give 0x3412.
TEST(aml, io_field_reads_and_writes_through_ports)
{
	fresh();
	bytes defs = cat({region("PRT0", 1, num(0x100), num(4)),
			  field("PRT0", 0x01, {{"LOW_", 4}, {"HIGH", 4}, {"", 8}, {"WRD_", 16}})});
	ASSERT_EQ(load(table(cat({defs, method("MAIN", 0, cat({store(num(0x5), name("HIGH")), ret(name("LOW_"))}))}))),
		  AE_OK);
	ports[0x100] = 0x3a;
	ports[0x102] = 0x12;
	ports[0x103] = 0x34;
	u64 v = 0;
	ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\MAIN", nullptr, &v), AE_OK);
	EXPECT_EQ(v, 0xau);
	// Preserve: the other nibble of the byte is kept.
	ASSERT_FALSE(port_writes.empty());
	EXPECT_EQ(port_writes.back(), std::make_pair(0x100ul, 0x5au));
	ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\WRD_", nullptr, &v), AE_OK);
	EXPECT_EQ(v, 0x3412u);
}

// Mode 1 logs a warning and lets the claim through, mode 2 logs an error and refuses with -16
// (-EBUSY), and mode 0 does not check, so its log must stay empty. The region covers 0xae00 to
// 0xae07.
TEST(aml, driver_claims_overlapping_a_region_are_reported_by_mode)
{
	fresh();
	ASSERT_EQ(load(table(region("PCST", 1, num(0xae00), num(8)))), AE_OK);
	struct row {
		int mode;
		int result;
		const char *level;
	} rows[] = {{1, 0, "<4>"}, {2, -16, "<3>"}, {0, 0, nullptr}};
	for (const row &r : rows) {
		acpi_enforce_resources = r.mode;
		host_log.clear();
		EXPECT_EQ(acpi_check_region(0xae00, 8, "qtest"), r.result) << r.mode;
		if (r.level) {
			std::string want = std::string(r.level) +
					   "ACPI: I/O resource qtest [0xae00-0xae07] conflicts with ACPI region PCST [0xae00-0xae07]";
			EXPECT_NE(host_log.find(want), std::string::npos) << host_log;
			EXPECT_NE(host_log.find("ACPI: Device needs an ACPI driver"), std::string::npos);
		} else {
			EXPECT_EQ(host_log, "");
		}
		// Memory claims are checked against memory regions only.
		EXPECT_EQ(acpi_check_mem_region(0xae00, 8, "qtest"), 0);
		// The first port after the region does not overlap it, which pins down the end of the
		// range: 0xae00 + 8 is already outside.
		EXPECT_EQ(acpi_check_region(0xae08, 8, "qtest"), 0);
	}
	// The mode is a global that fresh() does not touch, so it is put back for the tests that
	// follow.
	acpi_enforce_resources = 1;
}

// The operation region is declared anew on each call of MREG, but its record must not be. The
// first call may allocate, so the count of live allocations is taken after it, and three more
// calls must leave that count unchanged.
TEST(aml, region_declared_in_a_method_is_recorded_once)
{
	fresh();
	ASSERT_EQ(load(table(method("MREG", 0, cat({region("MRG0", 1, num(0xb100), num(4)), ret(num(1))})))), AE_OK);
	u64 v;
	ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\MREG", nullptr, &v), AE_OK);
	long after_first = host_kmalloc_live;
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\MREG", nullptr, &v), AE_OK);
	EXPECT_EQ(host_kmalloc_live, after_first);
}

// The region is one byte long and OVER starts at bit 8, in the byte just after it. Declaring such
// a field is accepted at load; the limit is checked when the field is read.
TEST(aml, region_access_past_its_end_fails)
{
	fresh();
	bytes defs = cat({region("PRT0", 1, num(0x100), num(1)), field("PRT0", 0x01, {{"", 8}, {"OVER", 8}})});
	ASSERT_EQ(load(table(defs)), AE_OK);
	u64 v;
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\OVER", nullptr, &v), AE_AML_REGION_LIMIT);
}

// In turn: a name whose four-byte constant is cut off after one byte, an extended opcode that does
// not exist, a scope whose length runs past the block, and a name in lower case, which AML does
// not allow. A sound table is loaded first, and its name must still evaluate after the bad one has
// been refused.
TEST(aml, bad_blocks_fail_alone_with_one_message)
{
	struct row {
		const char *what;
		bytes body;
	};
	const row rows[] = {
		{"overrun", cat({{0x08}, name("ABCD"), {0x0c, 0x01}})},
		{"unknown_opcode", {0x5b, 0xfe}},
		{"package_length_past_end", {0x10, 0x7f, '_', 'S', 'B', '_'}},
		{"bad_name_char", {0x08, 'a', 'b', 'c', 'd', 0x00}},
	};
	for (const row &r : rows) {
		fresh();
		ASSERT_EQ(load(table(named("GOOD", num(1)))), AE_OK);
		host_log.clear();
		EXPECT_NE(load(table(r.body, 2, "SSDT")), AE_OK) << r.what;
		EXPECT_NE(host_log.find("in SSDT at offset 0x"), std::string::npos) << r.what << host_log;
		// Looks for a second prefix after the first one, so a failure that is reported again on
		// its way up through the callers would be caught.
		size_t first = host_log.find("ACPI:");
		EXPECT_EQ(host_log.find("ACPI:", first + 1), std::string::npos) << r.what << host_log;
		u64 v = 0;
		EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\GOOD", nullptr, &v), AE_OK) << r.what;
	}
}

// Devices are declared side by side, each by its full path, so it is the depth of the namespace
// that grows and not the nesting of blocks. Loading stops with an error before all 80 levels
// exist, yet what was created up to then stays: \N000 can still be found.
TEST(aml, namespace_depth_is_bounded)
{
	fresh();
	bytes body;
	std::string path = "\\";
	for (int i = 0; i < 80; i++) {
		// Counting from 1000 and replacing the first digit gives N000 to N079, so each segment is
		// exactly the four characters a name needs.
		std::string seg = std::to_string(1000 + i);
		seg[0] = 'N';
		path += (i ? "." : "") + seg;
		body = cat({body, device(path, {})});
	}
	host_log.clear();
	EXPECT_EQ(load(table(body)), AE_AML_NESTING);
	EXPECT_NE(host_log.find("AE_AML_NESTING in DSDT at offset 0x"), std::string::npos) << host_log;
	acpi_handle h;
	EXPECT_EQ(acpi_get_handle(nullptr, "\\N000", &h), AE_OK);
}

// LNKX does not exist yet when PKG is parsed, so the package has to keep the name and resolve it
// later. The evaluated element must be a reference carrying the same handle a lookup by path
// gives. The evaluator allocated the result, so the test frees it.
TEST(aml, packages_hold_references_to_names_declared_later)
{
	fresh();
	bytes defs = cat({named("PKG", package({name("LNKX"), num(3)})), device("LNKX", named("_UID", num(5)))});
	ASSERT_EQ(load(table(defs)), AE_OK);
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_evaluate_object(nullptr, "\\PKG", nullptr, &b), AE_OK);
	auto *o = (union acpi_object *)b.pointer;
	ASSERT_EQ(o->type, (u32)ACPI_TYPE_PACKAGE);
	ASSERT_EQ(o->package.count, 2u);
	EXPECT_EQ(o->package.elements[0].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
	acpi_handle lnk;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\LNKX", &lnk), AE_OK);
	EXPECT_EQ(o->package.elements[0].reference.handle, lnk);
	kfree(b.pointer);
}

// The text "hello" takes six bytes with its terminator and is counted as eight, on top of the
// object itself. The needed size replaces the caller's length, so a caller can allocate that much
// and try again.
TEST(aml, caller_buffer_too_small_gets_size_needed)
{
	fresh();
	ASSERT_EQ(load(table(named("STR", str("hello")))), AE_OK);
	u8 small[8];
	struct acpi_buffer b = {sizeof(small), small};
	EXPECT_EQ(acpi_evaluate_object(nullptr, "\\STR", nullptr, &b), AE_BUFFER_OVERFLOW);
	EXPECT_EQ(b.length, sizeof(union acpi_object) + 8);
}

// The first byte of refs is the package's element count, and the names follow it. Ten references
// fit the list; with eleven the call fails and hands back an empty list, not the first ten.
TEST(aml, evaluate_reference_takes_at_most_ten_handles)
{
	for (int n : {10, 11}) {
		fresh();
		bytes devs, refs = {(u8)n};
		for (int i = 0; i < n; i++) {
			std::string d = "DV" + std::string(1, (char)('A' + i)) + "_";
			devs = cat({devs, device(d, {})});
			refs = cat({refs, name(d)});
		}
		ASSERT_EQ(load(table(cat({devs, named("REFS", with_len({0x12}, refs))}))), AE_OK);
		struct acpi_handle_list list;
		// A value no outcome can produce, so the check for 0 after the failure proves that the
		// call wrote the count.
		list.count = 99;
		acpi_status s = acpi_evaluate_reference(nullptr, "\\REFS", nullptr, &list);
		if (n == 10) {
			EXPECT_EQ(s, AE_OK);
			EXPECT_EQ(list.count, 10u);
		} else {
			EXPECT_EQ(s, AE_NO_MEMORY);
			EXPECT_EQ(list.count, 0u);
		}
	}
}

// The format asks for a number and a string. The record has an 8-byte integer, an 8-byte pointer
// and then the text with its terminator, 4 bytes, so 20 in all. The first call passes length 0 to
// learn that size, and the second fills the buffer.
TEST(aml, extract_package_sizes_then_fills)
{
	union acpi_object elems[2];
	elems[0].integer = {ACPI_TYPE_INTEGER, 5};
	char abc[] = "abc";
	elems[1].string = {ACPI_TYPE_STRING, 3, abc};
	union acpi_object pkg;
	pkg.package = {ACPI_TYPE_PACKAGE, 2, elems};
	char fmt[] = "NS";
	struct acpi_buffer f = {sizeof(fmt), fmt};
	struct acpi_buffer out = {0, nullptr};
	EXPECT_EQ(acpi_extract_package(&pkg, &f, &out), AE_BUFFER_OVERFLOW);
	EXPECT_EQ(out.length, 20u);
	alignas(8) u8 rec[20];
	out.pointer = rec;
	ASSERT_EQ(acpi_extract_package(&pkg, &f, &out), AE_OK);
	u64 five;
	char *text;
	memcpy(&five, rec, 8);
	memcpy(&text, rec + 8, 8);
	EXPECT_EQ(five, 5u);
	EXPECT_STREQ(text, "abc");
	// The pointer leads into the record itself, so the text lives exactly as long as the caller's
	// buffer, and copying the record elsewhere would leave the pointer aimed at the old place.
	EXPECT_EQ((u8 *)text, rec + 16);
	char bad[] = "B";
	struct acpi_buffer fb = {sizeof(bad), bad};
	EXPECT_EQ(acpi_extract_package(&pkg, &fb, &out), AE_BAD_DATA);
}

// Quotes of both kinds are dropped and a semicolon ends the name, so "abc;def" gives "abc". The
// return value is 1 when a name was taken and 0 for an empty argument. The name is global and is
// cleared at the end so that later tests do not see it.
TEST(aml_options, os_name_keeps_letters_and_drops_quotes)
{
	const struct {
		const char *in, *out;
	} rows[] = {{"Kest'rel Harbor", "Kestrel Harbor"}, {"abc;def", "abc"}, {"Quarn: 2\"x\"", "Quarn: 2x"}};
	for (auto &r : rows) {
		EXPECT_EQ(acpi_os_name_setup(r.in), 1);
		EXPECT_STREQ(acpi_os_name, r.out) << r.in;
	}
	EXPECT_EQ(acpi_os_name_setup(""), 0);
	acpi_os_name[0] = 0;
}

// There is room for one extra interface string: IfaceA is kept and IfaceB, which comes second, is
// not. "Quarn" has a switch of its own and does not use up that room; setting it twice logs one
// message. The options are given before the tables load, and the answers are then read through
// _OSI as firmware would.
TEST(aml_options, osi_option_adds_one_interface_and_switches_quarn_once)
{
	acpi_osi_extra[0] = 0;
	osi_quarn = 0;
	host_log.clear();
	acpi_osi_setup("Quarn");
	acpi_osi_setup("Quarn");
	size_t first = host_log.find("ACPI: Added _OSI(Quarn)");
	EXPECT_NE(first, std::string::npos) << host_log;
	EXPECT_EQ(host_log.find("ACPI: Added _OSI(Quarn)", first + 1), std::string::npos) << host_log;
	acpi_osi_setup("IfaceA");
	acpi_osi_setup("IfaceB");
	fresh();
	ASSERT_EQ(load(table(cat({method("OSIA", 0, ret(call("_OSI", {str("IfaceA")}))),
				  method("OSIB", 0, ret(call("_OSI", {str("IfaceB")}))),
				  method("OSIQ", 0, ret(call("_OSI", {str("Quarn")})))}))),
		  AE_OK);
	// b starts at 1 because its expected answer is 0; an evaluation that wrote nothing would then
	// be noticed.
	u64 a = 0, b = 1, q = 0;
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\OSIA", nullptr, &a), AE_OK);
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\OSIB", nullptr, &b), AE_OK);
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\OSIQ", nullptr, &q), AE_OK);
	EXPECT_EQ(a, ~0ull);
	EXPECT_EQ(b, 0u);
	EXPECT_EQ(q, ~0ull);
	acpi_osi_extra[0] = 0;
	osi_quarn = 0;
}

std::string path_of(acpi_handle h)
{
	char p[128];
	ns_path((struct acpi_ns_node *)h, p, sizeof(p));
	return p;
}

// One routing entry in plain form. The address holds the slot in its upper 16 bits and 0xffff,
// meaning all functions, in the lower ones. The source is the path of the link device, or empty
// when the entry is not a reference, in which case the index is the interrupt itself.
struct prt_entry {
	u64 address;
	u64 pin;
	std::string source;
	u64 index;
};

// Evaluates a _PRT and copies it into plain records, so that the buffer can be freed before
// returning and tests can compare two tables taken at different times. A failed evaluation is
// reported and gives an empty list. Paths are built from the handles while the namespace is still
// loaded.
std::vector<prt_entry> prt(const char *path)
{
	std::vector<prt_entry> out;
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(nullptr, path, nullptr, &b);
	EXPECT_EQ(s, AE_OK) << acpi_format_exception(s) << host_log;
	if (s != AE_OK)
		return out;
	auto *o = (union acpi_object *)b.pointer;
	EXPECT_EQ(o->type, (u32)ACPI_TYPE_PACKAGE);
	for (u32 i = 0; i < o->package.count; i++) {
		union acpi_object *e = &o->package.elements[i];
		prt_entry p{e->package.elements[0].integer.value, e->package.elements[1].integer.value,
			    e->package.elements[2].type == ACPI_TYPE_LOCAL_REFERENCE
				    ? path_of(e->package.elements[2].reference.handle)
				    : "",
			    e->package.elements[3].integer.value};
		out.push_back(p);
	}
	kfree(b.pointer);
	return out;
}

TEST(aml_qemu, pc_dsdt_loads_and_routes_by_slot_and_pin)
{
	fresh();
	bytes dsdt = file("qemu_pc_dsdt.aml");
	ASSERT_GT(dsdt.size(), 36u);
	host_log.clear();
	ASSERT_EQ(load(dsdt), AE_OK) << host_log;
	EXPECT_EQ(acpi_gbl_integer_bit_width, 32);
	EXPECT_EQ(acpi_initialize_objects(0), AE_OK);
	EXPECT_EQ(host_log.find("AE_"), std::string::npos) << host_log;
	for (const char *p : {"\\_SB_.PCI0", "\\_SB_.LNKA", "\\_SB_.LNKS", "\\_SB_.PCI0.S08_", "\\_S5_"}) {
		acpi_handle h;
		EXPECT_EQ(acpi_get_handle(nullptr, p, &h), AE_OK) << p;
	}
	std::vector<prt_entry> r = prt("\\_SB_.PCI0._PRT");
	ASSERT_EQ(r.size(), 128u);
	// The list starts at LNKD so that (slot + pin) % 4 can index it directly: slot 5 pin 0 gives
	// 1, LNKA, and slot 5 pin 3 gives 0, LNKD. Slot 1 pin 0 is the one exception and goes to LNKS.
	const char *links[] = {"\\_SB_.LNKD", "\\_SB_.LNKA", "\\_SB_.LNKB", "\\_SB_.LNKC"};
	for (u64 s = 0; s < 32; s++) {
		for (u64 p = 0; p < 4; p++) {
			const prt_entry &e = r[s * 4 + p];
			EXPECT_EQ(e.address, s << 16 | 0xffff);
			EXPECT_EQ(e.pin, p);
			EXPECT_EQ(e.source, s == 1 && p == 0 ? "\\_SB_.LNKS" : links[(s + p) % 4]) << s << " " << p;
		}
	}
	// LNKA's _STA reads the PIIX routing register through PCI configuration.
	pci_cfg[std::make_tuple(0, 1, 0, 0x60)] = 0x0b;
	u64 sta = 0;
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\_SB_.LNKA._STA", nullptr, &sta), AE_OK);
	EXPECT_EQ(sta, 0xbu);
	// Bit 7 of the routing register switches the link off, which takes the enabled bit, bit 1, out
	// of _STA: 0xb becomes 0x9.
	pci_cfg[std::make_tuple(0, 1, 0, 0x60)] = 0x80;
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\_SB_.LNKA._STA", nullptr, &sta), AE_OK);
	EXPECT_EQ(sta, 0x9u);
}

// Firmware chooses its routing table by the interrupt model the OS has announced. The first
// evaluation comes before _PIC is called and names LNK links; after _PIC(1) the same path must
// give as many entries, now naming GSI links. The order matters because the choice is kept in the
// namespace.
TEST(aml_qemu, q35_dsdt_gives_apic_routes_after_pic_1)
{
	fresh();
	bytes dsdt = file("qemu_q35_dsdt.aml");
	ASSERT_GT(dsdt.size(), 36u);
	host_log.clear();
	ASSERT_EQ(load(dsdt), AE_OK) << host_log;
	EXPECT_EQ(acpi_initialize_objects(0), AE_OK);
	EXPECT_EQ(host_log.find("AE_"), std::string::npos) << host_log;
	std::vector<prt_entry> pic = prt("\\_SB_.PCI0._PRT");
	ASSERT_FALSE(pic.empty());
	EXPECT_EQ(pic[0].source.substr(0, 9), "\\_SB_.LNK");
	union acpi_object one = {};
	one.integer = {ACPI_TYPE_INTEGER, 1};
	struct acpi_object_list args = {1, &one};
	ASSERT_EQ(acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr), AE_OK);
	std::vector<prt_entry> apic = prt("\\_SB_.PCI0._PRT");
	ASSERT_EQ(apic.size(), pic.size());
	EXPECT_EQ(apic[0].source.substr(0, 9), "\\_SB_.GSI");
	acpi_handle h;
	EXPECT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0.SF8_", &h), AE_OK);
}

} // namespace

// Resource templates and interrupt links: the bus's records stand in for
// the ACPI bus, which the host build does not have.
#include <quarn/acpi_bus.h>

extern "C" {
int acpi_strict;
// The link code reads the SCI from the FADT, which brings the table layer.
void *acpi_os_map_memory(unsigned long phys, unsigned long) { return (void *)phys; }
void acpi_os_unmap_memory(void *, unsigned long) {}
}

namespace {

// Takes the place of the bus's own lookup. bus_device() adds entries and reset_links() deletes the
// devices, so the map owns them.
std::map<acpi_handle, acpi_device *> bus_devices;

} // namespace

// An unknown handle gives -19 (-ENODEV) and leaves *device as it was.
extern "C" int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
	auto it = bus_devices.find(handle);
	if (it == bus_devices.end())
		return -19;
	*device = it->second;
	return 0;
}

// A device without _STA counts as present and working, so the missing method turns into 0xf and
// success. Another evaluation error gives -19. The crafted links below have no _STA and rely on
// this.
extern "C" int acpi_bus_get_status(struct acpi_device *device)
{
	u64 sta = 0xf;
	acpi_status s = acpi_evaluate_integer(device->handle, "_STA", nullptr, &sta);
	device->status = s == AE_NOT_FOUND ? 0xf : (u32)sta;
	return s == AE_OK || s == AE_NOT_FOUND ? 0 : -19;
}

namespace {

struct decoded {
	std::vector<acpi_resource> res;
};
// Each record is copied, so the list can be read after the decoder has returned. Answering AE_OK
// lets the walk go on to the next descriptor.
acpi_status collect(struct acpi_resource *r, void *ctx)
{
	((decoded *)ctx)->res.push_back(*r);
	return AE_OK;
}

struct resource_case {
	const char *what;
	bytes tmpl;
	acpi_status status;
	std::vector<u32> types;
};

// Covers short and long descriptors and three ways to be malformed: a length of 64 in a nine-byte
// block, a count of nine interrupts with room for one, and no end tag. In the last case the IRQ
// record has already reached the callback when the error is found, so a caller must not act on
// records before it has seen the status.
TEST(acpi_resources, templates_decode_to_records_or_fail_whole)
{
	const resource_case cases[] = {
		{"irq_without_flags_is_edge_high", {0x22, 0x20, 0x0c, 0x79, 0}, AE_OK,
		 {ACPI_RESOURCE_TYPE_IRQ, ACPI_RESOURCE_TYPE_END_TAG}},
		{"extended_irq_and_io", {0x89, 6, 0, 0x0d, 1, 9, 0, 0, 0, 0x47, 1, 0xf8, 3, 0xf8, 3, 1, 8, 0x79, 0},
		 AE_OK, {ACPI_RESOURCE_TYPE_EXTENDED_IRQ, ACPI_RESOURCE_TYPE_IO, ACPI_RESOURCE_TYPE_END_TAG}},
		{"word_bus_range", {0x88, 13, 0, 2, 0x0c, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 1, 0x79, 0}, AE_OK,
		 {ACPI_RESOURCE_TYPE_ADDRESS16, ACPI_RESOURCE_TYPE_END_TAG}},
		{"large_length_past_the_end", {0x89, 0x40, 0, 0x0d, 1, 9, 0, 0, 0}, AE_AML_BUFFER_LIMIT, {}},
		{"extended_irq_count_past_its_length", {0x89, 6, 0, 0x0d, 9, 9, 0, 0, 0, 0x79, 0},
		 AE_AML_BAD_RESOURCE_VALUE, {}},
		{"no_end_tag", {0x22, 0x20, 0x00}, AE_AML_NO_RESOURCE_END_TAG, {ACPI_RESOURCE_TYPE_IRQ}},
	};
	for (const resource_case &c : cases) {
		decoded d;
		EXPECT_EQ(acpi_resource_decode(c.tmpl.data(), (u32)c.tmpl.size(), collect, &d), c.status) << c.what;
		std::vector<u32> types;
		for (const acpi_resource &r : d.res)
			types.push_back(r.type);
		// Records delivered before a failure are compared only where the row lists them.
		if (c.status == AE_OK || !c.types.empty()) {
			EXPECT_EQ(types, c.types) << c.what;
		}
	}
	decoded d;
	bytes t = {0x22, 0x20, 0x0c, 0x79, 0};
	ASSERT_EQ(acpi_resource_decode(t.data(), (u32)t.size(), collect, &d), AE_OK);
	const auto &irq = d.res[0].data.irq;
	EXPECT_EQ(irq.triggering, ACPI_EDGE_SENSITIVE);
	EXPECT_EQ(irq.polarity, ACPI_ACTIVE_HIGH);
	// The mask bytes 0x20, 0x0c make 0x0c20, with bits 5, 10 and 11 set. The descriptor is the
	// two-byte form without flags, which stands for edge triggered and active high.
	EXPECT_EQ(std::vector<u8>(irq.interrupts, irq.interrupts + irq.interrupt_count), (std::vector<u8>{5, 10, 11}));
	bytes w = {0x88, 13, 0, 2, 0x0c, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 1, 0x79, 0};
	decoded a;
	ASSERT_EQ(acpi_resource_decode(w.data(), (u32)w.size(), collect, &a), AE_OK);
	struct acpi_resource_address64 a64;
	ASSERT_EQ(acpi_resource_to_address64(&a.res[0], &a64), AE_OK);
	EXPECT_EQ(a64.resource_type, ACPI_BUS_NUMBER_RANGE);
	EXPECT_EQ(a64.minimum, 0u);
	EXPECT_EQ(a64.maximum, 0xffu);
	EXPECT_EQ(a64.address_length, 0x100u);
	EXPECT_EQ(a64.producer_consumer, ACPI_PRODUCER);
	// An IRQ record has no address range to convert, so it is refused.
	EXPECT_EQ(acpi_resource_to_address64(&d.res[0], &a64), AE_BAD_PARAMETER);
}

TEST(acpi_resources, set_templates_encode_what_decodes_back)
{
	acpi_resource in[3] = {};
	in[0].type = ACPI_RESOURCE_TYPE_IRQ;
	in[0].data.irq = {.descriptor_length = 3, .triggering = ACPI_LEVEL_SENSITIVE, .polarity = ACPI_ACTIVE_LOW,
			  .sharable = ACPI_SHARED, .interrupt_count = 1, .interrupts = {10}};
	in[1].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	in[1].data.extended_irq = {.producer_consumer = ACPI_CONSUMER, .triggering = ACPI_LEVEL_SENSITIVE,
				   .polarity = ACPI_ACTIVE_HIGH, .sharable = ACPI_EXCLUSIVE, .interrupt_count = 1,
				   .interrupts = {20}};
	in[2].type = ACPI_RESOURCE_TYPE_END_TAG;
	u32 len = 0;
	// With no output buffer the call only measures and stores the size needed in len.
	ASSERT_EQ(acpi_resource_encode(in, 3, nullptr, &len), AE_BUFFER_OVERFLOW);
	// Four bytes for the IRQ descriptor with flags, nine for the extended one (three of header,
	// flags, count and a four-byte interrupt number) and two for the end tag.
	EXPECT_EQ(len, 4u + 9u + 2u);
	bytes out(len);
	ASSERT_EQ(acpi_resource_encode(in, 3, out.data(), &len), AE_OK);
	// IRQ 10 is bit 10 of the mask, 0x0400, stored low byte first. In the flags 0x18, bit 3 is
	// active low and bit 4 is shared; bit 0 is clear for level triggered.
	EXPECT_EQ(bytes(out.begin(), out.begin() + 4), (bytes{0x23, 0x00, 0x04, 0x18}));
	decoded d;
	ASSERT_EQ(acpi_resource_decode(out.data(), len, collect, &d), AE_OK);
	ASSERT_EQ(d.res.size(), 3u);
	EXPECT_EQ(d.res[0].data.irq.triggering, ACPI_LEVEL_SENSITIVE);
	EXPECT_EQ(d.res[0].data.irq.sharable, ACPI_SHARED);
	EXPECT_EQ(d.res[1].data.extended_irq.interrupts[0], 20u);
	EXPECT_EQ(d.res[1].data.extended_irq.producer_consumer, ACPI_CONSUMER);
	// Without its end tag a list is refused before anything is written.
	EXPECT_EQ(acpi_resource_encode(in, 2, out.data(), &len), AE_AML_NO_RESOURCE_END_TAG);
}

// A link device of the pc DSDT, or of a crafted block, as the bus would add it.
acpi_device *bus_device(const char *path)
{
	acpi_handle h = nullptr;
	EXPECT_EQ(acpi_get_handle(nullptr, path, &h), AE_OK) << path;
	// The braces zero the device, so driver_data stays null until the link driver is attached;
	// reset_links() depends on that to tell which devices need removing.
	auto *d = new acpi_device{};
	d->handle = h;
	acpi_get_segment(h, d->bus_id);
	(void)acpi_bus_get_status(d);
	// Entered here so that link code, which starts from a handle, can find the device through
	// acpi_bus_get_device.
	bus_devices[h] = d;
	return d;
}

// The driver has to let go of a device before it is deleted, because the link's state hangs off
// driver_data. Penalties and the balance setting are globals that allocation changes, so they are
// put back too; otherwise an IRQ picked in one test would look expensive in the next.
void reset_links()
{
	for (auto &[h, d] : bus_devices) {
		if (d->driver_data)
			(void)acpi_pci_link_remove(d, 0);
		delete d;
	}
	bus_devices.clear();
	// Starting costs of the 16 ISA interrupts. 9, 10 and 11 cost nothing, 3 to 8 are dearer, and 0
	// to 2 and 12 to 15 carry the "always" and "used" penalties. That is why the tests below see
	// 10 and 11 taken ahead of 5.
	const int initial[16] = {PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,
				 PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
				 PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
				 0,			   0,			     0,
				 PIRQ_PENALTY_ISA_USED,	   PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,
				 PIRQ_PENALTY_ISA_USED};
	for (int i = 0; i < ACPI_MAX_IRQS; i++)
		acpi_irq_penalty[i] = i < 16 ? initial[i] : 0;
	acpi_irq_balance = 0;
}

TEST(acpi_links, pc_links_are_listed_disabled_and_programmed_on_first_use)
{
	fresh();
	reset_links();
	bytes dsdt = file("qemu_pc_dsdt.aml");
	ASSERT_EQ(load(dsdt), AE_OK);
	ASSERT_EQ(acpi_initialize_objects(0), AE_OK);
	// The firmware left LNKA at 10 and LNKB off.
	pci_cfg[std::make_tuple(0, 1, 0, 0x60)] = 0x0a;
	pci_cfg[std::make_tuple(0, 1, 0, 0x61)] = 0x80;
	// Both registers must be set before the links are added, since adding reads the current IRQ,
	// marks it with a star in the log line, and then disables the link. LNKA therefore goes from
	// 0x0a to 0x8a: the IRQ stays in the low bits and bit 7 turns it off.
	acpi_device *a = bus_device("\\_SB_.LNKA"), *b = bus_device("\\_SB_.LNKB");
	host_log.clear();
	ASSERT_EQ(acpi_pci_link_add(a), 0);
	ASSERT_EQ(acpi_pci_link_add(b), 0);
	EXPECT_NE(host_log.find("ACPI: PCI Interrupt Link [LNKA] (IRQs 5 *10 11)\n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("ACPI: PCI Interrupt Link [LNKB] (IRQs 5 10 11) *0, disabled.\n"), std::string::npos)
		<< host_log;
	// _DIS at add: both off (bit 7 of the router's register) until used.
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x60)], 0x8a);
	int trig = -1, pol = -1;
	char *nm = nullptr;
	host_log.clear();
	EXPECT_EQ(acpi_pci_link_allocate_irq(a->handle, 0, &trig, &pol, &nm), 10);
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x60)], 0x0a);
	EXPECT_EQ(trig, ACPI_LEVEL_SENSITIVE);
	EXPECT_EQ(pol, ACPI_ACTIVE_HIGH);
	EXPECT_STREQ(nm, "LNKA");
	EXPECT_NE(host_log.find("ACPI: PCI Interrupt Link [LNKA] enabled at IRQ 10\n"), std::string::npos) << host_log;
	// LNKB has no IRQ: 11 ties with 10's and is listed later, but 10 now carries LNKA.
	EXPECT_EQ(acpi_pci_link_allocate_irq(b->handle, 0, nullptr, nullptr, nullptr), 11);
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x61)], 0x0b);
	// Shared: a second user gets the same IRQ, and a release disables nothing.
	host_log.clear();
	EXPECT_EQ(acpi_pci_link_allocate_irq(a->handle, 0, nullptr, nullptr, nullptr), 10);
	EXPECT_EQ(host_log.find("enabled at IRQ"), std::string::npos);
	EXPECT_EQ(acpi_pci_link_free_irq(a->handle), 10);
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x60)], 0x0a);
	EXPECT_EQ(acpi_pci_link_allocate_irq(a->handle, 1, nullptr, nullptr, nullptr), -1);
	EXPECT_EQ(acpi_pci_link_allocate_irq(nullptr, 0, nullptr, nullptr, nullptr), -1);
	EXPECT_NE(host_log.find("ACPI: Invalid index 1\n"), std::string::npos);
	EXPECT_NE(host_log.find("ACPI: Invalid link device\n"), std::string::npos);
	// A resume finds the router cleared: links ever used get their IRQ back, others stay off.
	acpi_device *c = bus_device("\\_SB_.LNKC");
	// LNKC is added but never allocated, which makes it the link that must still be off after the
	// resume.
	ASSERT_EQ(acpi_pci_link_add(c), 0);
	for (u32 reg : {0x60u, 0x61u, 0x62u})
		pci_cfg[std::make_tuple(0, 1, 0, reg)] = 0x80;
	ASSERT_EQ(acpi_pci_link_resume_all(), 0);
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x60)], 0x0a);
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x61)], 0x0b);
	EXPECT_EQ(pci_cfg[std::make_tuple(0, 1, 0, 0x62)], 0x80);
	reset_links();
}

// A link whose _PRS lists irqs (a legacy IRQ descriptor), whose _CRS gives
// crs (0: none), and whose _SRS keeps the template it was given in \SRSB.
bytes crafted_link(const char *n, std::vector<u8> irqs, u8 crs)
{
	u16 mask = 0;
	// Bit n stands for IRQ n: 5, 10 and 11 give 0x0c20, which goes into the descriptor low byte
	// first.
	for (u8 i : irqs)
		mask |= (u16)(1u << i);
	u16 cur = crs ? (u16)(1u << crs) : 0;
	bytes prs = buffer(num(6), {0x23, (u8)mask, (u8)(mask >> 8), 0x18, 0x79, 0});
	bytes crsb = buffer(num(6), {0x23, (u8)cur, (u8)(cur >> 8), 0x18, 0x79, 0});
	// _SRS uses CopyObject and not Store, because \SRSB starts out as an integer: a copy replaces
	// the object along with its type, so the test finds the whole template there as a buffer.
	return aml::device(n, cat({named("_HID", str("PNP0C0F")), named("_PRS", prs), named("_CRS", crsb),
			      method("_SRS", 1, cat({{0x9d}, arg(0), name("\\SRSB")})), method("_DIS", 0, {})}));
}

// The cheapest IRQ wins and, among equals, the last one listed. From 3, 4, 5 and 7 the first link
// takes 7; that makes 7 dearer, so the second takes 5. A current IRQ that appears in _PRS is kept,
// even by two links, unless balancing is on; 7 is not in the list of 5, 10 and 11, so it is
// ignored.
TEST(acpi_links, irqs_are_chosen_by_penalty_unless_the_firmware_set_one)
{
	struct link_case {
		const char *what;
		std::vector<u8> prs;
		u8 crs;
		int balance;
		std::vector<int> picks; // successive links with the same _PRS
	};
	const link_case cases[] = {
		{"isa_typical_all_equal_last_wins_then_next_lowest", {3, 4, 5, 7}, 0, 0, {7, 5}},
		{"equal_pci_penalties_take_the_last", {5, 10, 11}, 0, 0, {11, 10}},
		{"firmware_choice_kept", {5, 10, 11}, 10, 0, {10, 10}},
		{"firmware_choice_rebalanced", {5, 10, 11}, 5, 1, {11, 10}},
		{"crs_not_in_prs_forgotten", {5, 10, 11}, 7, 0, {11, 10}},
	};
	for (const link_case &c : cases) {
		fresh();
		reset_links();
		acpi_irq_balance = c.balance;
		bytes body = named("SRSB", num(0));
		std::vector<std::string> names;
		for (size_t i = 0; i < c.picks.size(); i++) {
			names.push_back("\\_SB_.LNK" + std::string(1, (char)('A' + i)));
			// Cuts the six characters of "\_SB_." off the path, since the device is declared
			// inside a scope of that name.
			body = cat({body, scope("\\_SB_", crafted_link(names.back().substr(6).c_str(), c.prs, c.crs))});
		}
		bytes t = table(body);
		ASSERT_EQ(load(t), AE_OK) << c.what;
		// Links are added and allocated one after the other in list order; each pick raises the
		// cost the next link sees, so the order is part of what is expected.
		for (size_t i = 0; i < c.picks.size(); i++) {
			acpi_device *d = bus_device(names[i].c_str());
			ASSERT_EQ(acpi_pci_link_add(d), 0) << c.what;
			EXPECT_EQ(acpi_pci_link_allocate_irq(d->handle, 0, nullptr, nullptr, nullptr), c.picks[i])
				<< c.what << " link " << i;
		}
		// _SRS got a legacy IRQ descriptor for the last pick, shared and level.
		struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
		ASSERT_EQ(acpi_evaluate_object(nullptr, "\\SRSB", nullptr, &out), AE_OK);
		auto *o = (union acpi_object *)out.pointer;
		ASSERT_EQ(o->type, (u32)ACPI_TYPE_BUFFER) << c.what;
		// \SRSB is overwritten by each link, so it holds the template of the last one. For IRQ 10
		// the mask is 0x0400, bytes 0x00 and 0x04.
		u16 bit = (u16)(1u << c.picks.back());
		EXPECT_EQ(bytes(o->buffer.pointer, o->buffer.pointer + o->buffer.length),
			  (bytes{0x23, (u8)bit, (u8)(bit >> 8), 0x18, 0x79, 0}))
			<< c.what;
		kfree(out.pointer);
	}
	reset_links();
}

// With flag 1 the option marks the listed IRQs as used by ISA; with 0 it clears their penalty, so
// 5 drops to 0. The string is read from left to right and entries before a bad one have already
// taken effect. For acpi_penalize_isa_irq a 0 does not clear: IRQ 9 goes up from 0 to the PCI
// penalty.
TEST(acpi_links, options_and_isa_penalties)
{
	reset_links();
	acpi_irq_option_parse("10,11,300", 1);
	EXPECT_EQ(acpi_irq_penalty[10], PIRQ_PENALTY_ISA_USED);
	EXPECT_EQ(acpi_irq_penalty[11], PIRQ_PENALTY_ISA_USED);
	acpi_irq_option_parse("5,x,6", 0);
	EXPECT_EQ(acpi_irq_penalty[5], 0);
	EXPECT_EQ(acpi_irq_penalty[6], PIRQ_PENALTY_ISA_TYPICAL); // parsing stopped at "x"
	acpi_penalize_isa_irq(256, 1);
	acpi_penalize_isa_irq(9, 0);
	EXPECT_EQ(acpi_irq_penalty[9], PIRQ_PENALTY_PCI_USING);
	reset_links();
}

} // namespace

namespace {

// Setting the support bits queries each bridge's _OSC, and the answer is remembered. Control bits
// are then asked for one at a time: those the query offered succeed and add up in control_set, the
// others get AE_SUPPORT. Asking for nothing is AE_TYPE. The record is kept per handle, so a second
// lookup must give the same pointer.
TEST(acpi_osc, q35_bridge_grants_only_what_its_query_offered)
{
	fresh();
	bytes dsdt = file("qemu_q35_dsdt.aml");
	ASSERT_EQ(load(dsdt), AE_OK);
	ASSERT_EQ(acpi_initialize_objects(0), AE_OK);
	acpi_handle pci0;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &pci0), AE_OK);
	ASSERT_EQ(pci_osc_support_set(0x1), AE_OK);
	struct acpi_osc_data *d = acpi_osc_data_get(pci0);
	ASSERT_TRUE(d);
	EXPECT_EQ(acpi_osc_data_get(pci0), d);
	EXPECT_EQ(d->query_valid, 1u);
	EXPECT_EQ(d->support_set, 0x1u);
	u32 granted = d->query_result;
	ASSERT_NE(granted, 0u);
	EXPECT_EQ(pci_osc_control_set(pci0, 0), AE_TYPE);
	for (u32 bit = 1; bit < 0x20; bit <<= 1) {
		acpi_status s = pci_osc_control_set(pci0, bit);
		EXPECT_EQ(s, (granted & bit) ? AE_OK : AE_SUPPORT) << bit;
	}
	EXPECT_EQ(d->control_set, granted);
	// A bridge without _OSC is not asked.
	acpi_handle lpc;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0.SF8_", &lpc), AE_OK);
	EXPECT_EQ(pci_osc_control_set(lpc, 0x8), AE_NOT_FOUND);
}

// The returned buffer holds three 32-bit words: status bits, support and control. Bit 1 of the
// first reports failure. Bit 4 says that some capabilities were masked, which is a normal answer
// to a query but means refusal when control was really requested.
TEST(acpi_osc, firmware_answers_other_than_a_buffer_change_nothing)
{
	struct osc_case {
		const char *what;
		bytes result;
		u32 query_flag;
		acpi_status status;
		const char *message;
	};
	const osc_case cases[] = {
		{"integer", num(1), 1, AE_TYPE, "Evaluate _OSC returns wrong type"},
		{"failure_bit", buffer(num(12), {0x02, 0, 0, 0, 0, 0, 0, 0, 0x1f, 0, 0, 0}), 1, AE_ERROR,
		 "_OSC request fails"},
		{"masked_on_query_is_success", buffer(num(12), {0x11, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0}), 1, AE_OK,
		 ""},
		{"masked_on_request_is_refused", buffer(num(12), {0x10, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0}), 0,
		 AE_SUPPORT, "_OSC FW not grant req. control"},
	};
	for (const osc_case &c : cases) {
		fresh();
		bytes t = table(scope("\\_SB_", aml::device("PCI1", method("_OSC", 4, ret(c.result)))));
		ASSERT_EQ(load(t), AE_OK);
		acpi_handle h;
		ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI1", &h), AE_OK);
		host_log.clear();
		// Bit 0 of the first word marks a query, and the third word is the control asked for. The
		// fourth is not sent; it receives the granted control word, 0x08 here, on success.
		u32 cap[4] = {c.query_flag, 0, 0x1f, 0};
		EXPECT_EQ(acpi_eval_osc(h, cap), c.status) << c.what;
		if (*c.message) {
			EXPECT_NE(host_log.find(c.message), std::string::npos) << c.what << host_log;
		}
		if (c.status == AE_OK) {
			EXPECT_EQ(cap[3], 0x08u) << c.what;
		}
	}
}

} // namespace

namespace {

TEST(acpi_resources, motherboard_resources_cover_configuration_windows)
{
	fresh();
	// PNP0C02 holds 0xb0000000 + 256 MiB as a fixed range; PNP0C01 a 64-bit
	// window at 4 GiB.
	bytes fixed = buffer(num(14), {0x86, 9, 0, 1, 0, 0, 0, 0xb0, 0, 0, 0, 0x10, 0x79, 0});
	// The length 43 counts three bytes of type and flags plus five 64-bit values, which put64
	// appends low byte first: granularity, minimum, maximum, translation and length. 0x13fffffff
	// is the last address included, and 0x40000000 is 1 GiB.
	bytes qword = {0x8a, 43, 0, 0, 0x0c, 0};
	auto put64 = [&](u64 v) {
		for (int i = 0; i < 8; i++)
			qword.push_back((u8)(v >> (8 * i)));
	};
	for (u64 v : {0ull, 0x100000000ull, 0x13fffffffull, 0ull, 0x40000000ull})
		put64(v);
	qword.push_back(0x79);
	qword.push_back(0);
	bytes body = cat({aml::device("RES0", cat({named("_HID", str("PNP0C02")), named("_CRS", fixed)})),
			  aml::device("RES1", cat({named("_HID", str("PNP0C01")),
						   named("_CRS", buffer(num(qword.size()), qword))}))});
	bytes t = table(scope("\\_SB_", body));
	ASSERT_EQ(load(t), AE_OK);
	struct row {
		u64 start, end;
		int reserved;
	} rows[] = {
		{0xb0000000, 0xc0000000, 1}, {0xb0000000, 0xc0000001, 0}, {0xaff00000, 0xb0100000, 0},
		{0x100000000, 0x140000000, 1}, {0x100000000, 0x140000001, 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(mmconfig_acpi_reserved(r.start, r.end, 0), r.reserved) << std::hex << r.start << "-" << r.end;
}

} // namespace

namespace {

// A resolver that reports the entry it was handed: the link's path, or the GSI.
std::string resolved;
// A null link handle marks an entry with a fixed interrupt, whose number is then in the index. The
// positive return value counts as a found interrupt, since look_up() takes a negative one as no
// route.
int report_entry(void *entry, int *, int *, char **)
{
	auto *e = (struct acpi_prt_entry *)entry;
	resolved = e->link.handle ? path_of(e->link.handle) : "gsi " + std::to_string(e->link.index);
	return 1;
}

std::string look_up(int bus, int slot, int pin)
{
	// Cleared first, so that text from an earlier lookup cannot pass for this one's answer.
	resolved.clear();
	int r = acpi_pci_irq_lookup(0, bus, slot, pin, nullptr, nullptr, nullptr, report_entry);
	return r < 0 ? "none" : resolved;
}

// Entries are keyed by bus as well as slot and pin, so the host bridge's table on bus 0 says
// nothing about bus 1 until the second table is added. Removing bus 1 must then leave bus 0
// routable.
TEST(acpi_prt, routing_table_entries_by_bus_slot_and_pin)
{
	fresh();
	bytes dsdt = file("qemu_pc_dsdt.aml");
	ASSERT_EQ(load(dsdt), AE_OK);
	ASSERT_EQ(acpi_initialize_objects(0), AE_OK);
	acpi_handle pci0;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &pci0), AE_OK);
	host_log.clear();
	ASSERT_EQ(acpi_pci_irq_add_prt(pci0, 0, 0), 0);
	EXPECT_NE(host_log.find("ACPI: PCI Interrupt Routing Table [\\_SB_.PCI0._PRT]"), std::string::npos);
	EXPECT_EQ(look_up(0, 1, 0), "\\_SB_.LNKS");
	EXPECT_EQ(look_up(0, 5, 0), "\\_SB_.LNKA");
	EXPECT_EQ(look_up(0, 5, 3), "\\_SB_.LNKD");
	EXPECT_EQ(look_up(1, 5, 0), "none");
	// A bridge's table: four entries for its slot 2, one with a fixed GSI.
	auto entry = [](u64 pin, bytes source, u64 index) {
		return package({num(0x2ffff), num(pin), source, num(index)});
	};
	// The caret starts the search one level up from BR1_, where LNKX and LNKY sit beside it. Pin 2
	// has the integer 0 as its source, so its index 20 is the interrupt. The address 0x2ffff is
	// slot 2, all functions.
	bytes prt = package({entry(0, name("^LNKX"), 0), entry(1, name("^LNKY"), 0), entry(2, num(0), 20),
			     entry(3, name("^LNKX"), 0)});
	bytes t = table(scope("\\_SB_", cat({aml::device("LNKX", {}), aml::device("LNKY", {}),
					    aml::device("BR1_", named("_PRT", prt))})));
	ASSERT_EQ(load(t), AE_OK);
	acpi_handle br;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.BR1_", &br), AE_OK);
	ASSERT_EQ(acpi_pci_irq_add_prt(br, 0, 1), 0);
	EXPECT_EQ(look_up(1, 2, 0), "\\_SB_.LNKX");
	EXPECT_EQ(look_up(1, 2, 1), "\\_SB_.LNKY");
	EXPECT_EQ(look_up(1, 2, 2), "gsi 20");
	EXPECT_EQ(look_up(1, 3, 0), "none");
	acpi_pci_irq_del_prt(0, 1);
	EXPECT_EQ(look_up(1, 2, 0), "none");
	EXPECT_EQ(look_up(0, 5, 0), "\\_SB_.LNKA") << "another bus's entries stay";
	acpi_pci_irq_del_prt(0, 0);
	EXPECT_EQ(look_up(0, 5, 0), "none");
}

} // namespace

namespace {

TEST(acpi_links, bad_possible_lists_and_unprogrammable_links)
{
	fresh();
	reset_links();
	// IRQ 0 in _PRS is refused; a link without _SRS cannot be programmed.
	bytes prs = buffer(num(6), {0x23, 0x21, 0x04, 0x18, 0x79, 0});
	bytes crs = buffer(num(6), {0x23, 0, 0, 0x18, 0x79, 0});
	bytes t = table(scope("\\_SB_", aml::device("LNKZ", cat({named("_HID", str("PNP0C0F")), named("_PRS", prs),
								  named("_CRS", crs), method("_DIS", 0, {})}))));
	ASSERT_EQ(load(t), AE_OK);
	acpi_device *d = bus_device("\\_SB_.LNKZ");
	host_log.clear();
	ASSERT_EQ(acpi_pci_link_add(d), 0);
	EXPECT_NE(host_log.find("ACPI: Invalid _PRS IRQ 0\n"), std::string::npos) << host_log;
	// The current IRQ mask is empty, hence *0. Without a _STA the status is 0xf, so the line ends
	// without "disabled", unlike LNKB's.
	EXPECT_NE(host_log.find("[LNKZ] (IRQs 5 10) *0\n"), std::string::npos) << host_log;
	EXPECT_EQ(acpi_pci_link_allocate_irq(d->handle, 0, nullptr, nullptr, nullptr), -1);
	EXPECT_NE(host_log.find("ACPI: Unable to set IRQ for PCI Interrupt Link [LNKZ]. Try pci=noacpi or acpi=off\n"),
		  std::string::npos)
		<< host_log;
	// The failed allocation left the link uninitialized, so there is nothing to release and the
	// call says so.
	EXPECT_EQ(acpi_pci_link_free_irq(d->handle), -1);
	EXPECT_NE(host_log.find("ACPI: Link isn't initialized\n"), std::string::npos);
	reset_links();
}

} // namespace

TEST(aml, fatal_opcode_signals_the_os_layer_and_ends_the_method)
{
	// fresh(), called through run_main, does not reset this counter, so the test does it to be
	// able to expect exactly one signal.
	fatal_signals = 0;
	// Fatal (type 2, code 0x11223344, argument 7), then a return never reached.
	outcome o = run_main({}, cat({{0x5b, 0x32, 2, 0x44, 0x33, 0x22, 0x11}, num(7), ret(num(1))}));
	// The abort status reaches the caller of the evaluation. Had the interpreter carried on after
	// the signal, the return of 1 would have given AE_OK.
	EXPECT_EQ(o.status, AE_ABORT_METHOD);
	EXPECT_EQ(fatal_signals, 1);
	EXPECT_EQ(last_fatal.type, 2u);
	EXPECT_EQ(last_fatal.code, 0x11223344u);
	EXPECT_EQ(last_fatal.argument, 7u);
}

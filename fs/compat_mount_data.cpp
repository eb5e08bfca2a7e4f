// The mount data of the network filesystems whose 32-bit records differ
// from the native ones: widened in place in the copied page.
#include <quarn/compat_fs.h>
#include <quarn/string.h>

namespace {

enum move_kind : u8 { U16_U32, U32_U32, U32_U64, S32_S64 };

struct field_move {
	u16 from, to;
	move_kind kind;
};

// One layout: its type name and version, and its moves from the last
// field back, so that a wider field never covers one not yet read. Fields
// at the same place and width are not listed.
struct data_layout {
	const char *type;
	s32 version;
	const field_move *moves;
	unsigned int nr_moves;
};

constexpr field_move smb_v6[] = {
	{12, 20, U16_U32}, {10, 16, U16_U32}, {8, 12, U16_U32}, {6, 8, U16_U32}, {4, 4, U16_U32},
};

// Up to the flags only the mounting user id widens (into its padding);
// the four ids and modes after them do.
constexpr field_move ncp_v3[] = {
	{54, 60, U16_U32}, {52, 56, U16_U32}, {50, 52, U16_U32}, {48, 48, U16_U32}, {8, 8, U16_U32},
};

constexpr field_move ncp_v4[] = {
	{40, 72, U32_U64}, {36, 64, U32_U64}, {32, 56, U32_U64}, {28, 48, U32_U64}, {24, 40, U32_U32},
	{20, 36, U32_U32}, {16, 32, U32_U32}, {12, 24, S32_S64}, {8, 16, U32_U64},  {4, 8, U32_U64},
};

// The ten leading words stay; each string is a length and a pointer, the
// pointers widen to 64 bits.
constexpr field_move nfs4_v1[] = {
	{80, 112, U32_U64}, {76, 108, U32_U32}, {72, 104, U32_U32}, {68, 96, U32_U64}, {64, 88, U32_U32},
	{60, 80, U32_U64},  {56, 72, U32_U32},  {52, 64, U32_U64},  {48, 56, U32_U32}, {44, 48, U32_U64},
};

constexpr data_layout layouts[] = {
	{"smbfs", 6, smb_v6, sizeof(smb_v6) / sizeof(smb_v6[0])},
	{"ncpfs", 3, ncp_v3, sizeof(ncp_v3) / sizeof(ncp_v3[0])},
	{"ncpfs", 4, ncp_v4, sizeof(ncp_v4) / sizeof(ncp_v4[0])},
	{"nfs4", 1, nfs4_v1, sizeof(nfs4_v1) / sizeof(nfs4_v1[0])},
};

template <class T> T load(const u8 *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

template <class T> void store(u8 *p, T v) { memcpy(p, &v, sizeof(v)); }

void widen(u8 *page, const data_layout *l)
{
	for (unsigned int i = 0; i < l->nr_moves; i++) {
		const field_move *m = &l->moves[i];
		switch (m->kind) {
		case U16_U32:
			store<u32>(page + m->to, load<u16>(page + m->from));
			break;
		case U32_U32:
			store<u32>(page + m->to, load<u32>(page + m->from));
			break;
		case U32_U64:
			store<u64>(page + m->to, load<u32>(page + m->from));
			break;
		case S32_S64:
			store<s64>(page + m->to, load<s32>(page + m->from));
			break;
		}
	}
}

} // namespace

extern "C" void compat_mount_data_widen(const char *type, void *page)
{
	if (!type || !page)
		return;
	s32 version = load<s32>(static_cast<const u8 *>(page));
	for (const auto &l : layouts)
		if (version == l.version && !strcmp(type, l.type)) {
			widen(static_cast<u8 *>(page), &l);
			return;
		}
}

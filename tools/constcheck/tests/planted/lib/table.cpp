// The same local table macro in another file, and a constant of its own.
#define ENTRY(x) x * 2,
static const int doubled[] = { ENTRY(1) ENTRY(2) };
#undef ENTRY
static constexpr int table_rows = 2;

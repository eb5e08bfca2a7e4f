#pragma once
// How far ahead the streaming copies read: five 64-byte lines, enough to
// cover the memory latency without evicting what the loop still needs.
#include <quarn/compiler.h>

constexpr unsigned prefetch_ahead = 320;

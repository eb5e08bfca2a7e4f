// The names /proc/net/snmp and netstat print, in their order, with the
// index of each counter in its table.
#include <net/icmp.h>
#include <quarn/kernel.h>
#include <net/snmp.h>
#include "proc_tables.h"

// Pairs the printed name of each counter with the number that finds its value, and formats the one
// group of counters that has no fixed names. Each table ends in an entry whose name is null, so a
// walker needs no length but must test the name, not the index: ICMP_ECHOREPLY is 0, the same
// index as the terminator's. The row's position sets the print order and its index picks the
// counter, so the two can differ. The ICMP message counters go through snmp_icmpmsg_lines()
// instead, which builds their names from the index and reaches counters and output through the
// caller's two callbacks.
EXTERN_C_BEGIN

const struct snmp_name ip_names[] = {
	{"InReceives", IP_MIB_INRECEIVES},
	{"InHdrErrors", IP_MIB_INHDRERRORS},
	{"InAddrErrors", IP_MIB_INADDRERRORS},
	{"ForwDatagrams", IP_MIB_FORWDATAGRAMS},
	{"InUnknownProtos", IP_MIB_INUNKNOWNPROTOS},
	{"InDiscards", IP_MIB_INDISCARDS},
	{"InDelivers", IP_MIB_INDELIVERS},
	{"OutRequests", IP_MIB_OUTREQUESTS},
	{"OutDiscards", IP_MIB_OUTDISCARDS},
	{"OutNoRoutes", IP_MIB_OUTNOROUTES},
	{"ReasmTimeout", IP_MIB_REASMTIMEOUT},
	{"ReasmReqds", IP_MIB_REASMREQDS},
	{"ReasmOKs", IP_MIB_REASMOKS},
	{"ReasmFails", IP_MIB_REASMFAILS},
	{"FragOKs", IP_MIB_FRAGOKS},
	{"FragFails", IP_MIB_FRAGFAILS},
	{"FragCreates", IP_MIB_FRAGCREATES},
	{nullptr, 0},
};

// These indexes come from the same IP_MIB_ set as those of ip_names, so the split is one of output
// and not of storage. Moving a row from one list to the other changes which group shows it, while
// the counter it reads stays the same.
const struct snmp_name ipext_names[] = {
	{"InNoRoutes", IP_MIB_INNOROUTES},
	{"InTruncatedPkts", IP_MIB_INTRUNCATEDPKTS},
	{"InMcastPkts", IP_MIB_INMCASTPKTS},
	{"OutMcastPkts", IP_MIB_OUTMCASTPKTS},
	{"InBcastPkts", IP_MIB_INBCASTPKTS},
	{"OutBcastPkts", IP_MIB_OUTBCASTPKTS},
	{nullptr, 0},
};

// By ICMP type.
const struct snmp_name icmp_type_names[] = {
	{"DestUnreachs", ICMP_DEST_UNREACH},
	{"TimeExcds", ICMP_TIME_EXCEEDED},
	{"ParmProbs", ICMP_PARAMETERPROB},
	{"SrcQuenchs", ICMP_SOURCE_QUENCH},
	{"Redirects", ICMP_REDIRECT},
	{"Echos", ICMP_ECHO},
	{"EchoReps", ICMP_ECHOREPLY},
	{"Timestamps", ICMP_TIMESTAMP},
	{"TimestampReps", ICMP_TIMESTAMPREPLY},
	{"AddrMasks", ICMP_ADDRESS},
	{"AddrMaskReps", ICMP_ADDRESSREPLY},
	{nullptr, 0},
};

// Not every row is a running total. The Rto rows and MaxConn describe settings, and CurrEstab is a
// level that falls again when connections end, so the difference of two readings means something
// else for these than for InSegs or OutSegs.
const struct snmp_name tcp_names[] = {
	{"RtoAlgorithm", TCP_MIB_RTOALGORITHM},
	{"RtoMin", TCP_MIB_RTOMIN},
	{"RtoMax", TCP_MIB_RTOMAX},
	{"MaxConn", TCP_MIB_MAXCONN},
	{"ActiveOpens", TCP_MIB_ACTIVEOPENS},
	{"PassiveOpens", TCP_MIB_PASSIVEOPENS},
	{"AttemptFails", TCP_MIB_ATTEMPTFAILS},
	{"EstabResets", TCP_MIB_ESTABRESETS},
	{"CurrEstab", TCP_MIB_CURRESTAB},
	{"InSegs", TCP_MIB_INSEGS},
	{"OutSegs", TCP_MIB_OUTSEGS},
	{"RetransSegs", TCP_MIB_RETRANSSEGS},
	{"InErrs", TCP_MIB_INERRS},
	{"OutRsts", TCP_MIB_OUTRSTS},
	{nullptr, 0},
};

// UDP and UDP-Lite alike.
const struct snmp_name udp_names[] = {
	{"InDatagrams", UDP_MIB_INDATAGRAMS},
	{"NoPorts", UDP_MIB_NOPORTS},
	{"InErrors", UDP_MIB_INERRORS},
	{"OutDatagrams", UDP_MIB_OUTDATAGRAMS},
	{"RcvbufErrors", UDP_MIB_RCVBUFERRORS},
	{"SndbufErrors", UDP_MIB_SNDBUFERRORS},
	{nullptr, 0},
};

// The indexes here are NET_MIB_ values, a different numbering from the TCP_MIB_ values of
// tcp_names, so the two lists must be paired with different counter tables. Some rows, such as
// ArpFilter, do not concern TCP although they are listed here.
const struct snmp_name tcpext_names[] = {
	{"SyncookiesSent", NET_MIB_SYNCOOKIESSENT},
	{"SyncookiesRecv", NET_MIB_SYNCOOKIESRECV},
	{"SyncookiesFailed", NET_MIB_SYNCOOKIESFAILED},
	{"EmbryonicRsts", NET_MIB_EMBRYONICRSTS},
	{"PruneCalled", NET_MIB_PRUNECALLED},
	{"RcvPruned", NET_MIB_RCVPRUNED},
	{"OfoPruned", NET_MIB_OFOPRUNED},
	{"OutOfWindowIcmps", NET_MIB_OUTOFWINDOWICMPS},
	{"LockDroppedIcmps", NET_MIB_LOCKDROPPEDICMPS},
	{"ArpFilter", NET_MIB_ARPFILTER},
	{"TW", NET_MIB_TW},
	{"TWRecycled", NET_MIB_TWRECYCLED},
	{"TWKilled", NET_MIB_TWKILLED},
	{"PAWSPassive", NET_MIB_PAWSPASSIVE},
	{"PAWSActive", NET_MIB_PAWSACTIVE},
	{"PAWSEstab", NET_MIB_PAWSESTAB},
	{"DelayedACKs", NET_MIB_DELAYEDACKS},
	{"DelayedACKLocked", NET_MIB_DELAYEDACKLOCKED},
	{"DelayedACKLost", NET_MIB_DELAYEDACKLOST},
	{"ListenOverflows", NET_MIB_LISTENOVERFLOWS},
	{"ListenDrops", NET_MIB_LISTENDROPS},
	{"TCPPrequeued", NET_MIB_TCPPREQUEUED},
	{"TCPDirectCopyFromBacklog", NET_MIB_TCPDIRECTCOPYFROMBACKLOG},
	{"TCPDirectCopyFromPrequeue", NET_MIB_TCPDIRECTCOPYFROMPREQUEUE},
	{"TCPPrequeueDropped", NET_MIB_TCPPREQUEUEDROPPED},
	{"TCPHPHits", NET_MIB_TCPHPHITS},
	{"TCPHPHitsToUser", NET_MIB_TCPHPHITSTOUSER},
	{"TCPPureAcks", NET_MIB_TCPPUREACKS},
	{"TCPHPAcks", NET_MIB_TCPHPACKS},
	{"TCPRenoRecovery", NET_MIB_TCPRENORECOVERY},
	{"TCPSackRecovery", NET_MIB_TCPSACKRECOVERY},
	{"TCPSACKReneging", NET_MIB_TCPSACKRENEGING},
	{"TCPFACKReorder", NET_MIB_TCPFACKREORDER},
	{"TCPSACKReorder", NET_MIB_TCPSACKREORDER},
	{"TCPRenoReorder", NET_MIB_TCPRENOREORDER},
	{"TCPTSReorder", NET_MIB_TCPTSREORDER},
	{"TCPFullUndo", NET_MIB_TCPFULLUNDO},
	{"TCPPartialUndo", NET_MIB_TCPPARTIALUNDO},
	{"TCPDSACKUndo", NET_MIB_TCPDSACKUNDO},
	{"TCPLossUndo", NET_MIB_TCPLOSSUNDO},
	{"TCPLoss", NET_MIB_TCPLOSS},
	{"TCPLostRetransmit", NET_MIB_TCPLOSTRETRANSMIT},
	{"TCPRenoFailures", NET_MIB_TCPRENOFAILURES},
	{"TCPSackFailures", NET_MIB_TCPSACKFAILURES},
	{"TCPLossFailures", NET_MIB_TCPLOSSFAILURES},
	{"TCPFastRetrans", NET_MIB_TCPFASTRETRANS},
	{"TCPForwardRetrans", NET_MIB_TCPFORWARDRETRANS},
	{"TCPSlowStartRetrans", NET_MIB_TCPSLOWSTARTRETRANS},
	{"TCPTimeouts", NET_MIB_TCPTIMEOUTS},
	{"TCPRenoRecoveryFail", NET_MIB_TCPRENORECOVERYFAIL},
	{"TCPSackRecoveryFail", NET_MIB_TCPSACKRECOVERYFAIL},
	{"TCPSchedulerFailed", NET_MIB_TCPSCHEDULERFAILED},
	{"TCPRcvCollapsed", NET_MIB_TCPRCVCOLLAPSED},
	{"TCPDSACKOldSent", NET_MIB_TCPDSACKOLDSENT},
	{"TCPDSACKOfoSent", NET_MIB_TCPDSACKOFOSENT},
	{"TCPDSACKRecv", NET_MIB_TCPDSACKRECV},
	{"TCPDSACKOfoRecv", NET_MIB_TCPDSACKOFORECV},
	{"TCPAbortOnSyn", NET_MIB_TCPABORTONSYN},
	{"TCPAbortOnData", NET_MIB_TCPABORTONDATA},
	{"TCPAbortOnClose", NET_MIB_TCPABORTONCLOSE},
	{"TCPAbortOnMemory", NET_MIB_TCPABORTONMEMORY},
	{"TCPAbortOnTimeout", NET_MIB_TCPABORTONTIMEOUT},
	{"TCPAbortOnLinger", NET_MIB_TCPABORTONLINGER},
	{"TCPAbortFailed", NET_MIB_TCPABORTFAILED},
	{"TCPMemoryPressures", NET_MIB_TCPMEMORYPRESSURES},
	{"TCPSACKDiscard", NET_MIB_TCPSACKDISCARD},
	{"TCPDSACKIgnoredOld", NET_MIB_TCPDSACKIGNOREDOLD},
	{"TCPDSACKIgnoredNoUndo", NET_MIB_TCPDSACKIGNOREDNOUNDO},
	{"TCPSpuriousRTOs", NET_MIB_TCPSPURIOUSRTOS},
	{"TCPMD5NotFound", NET_MIB_TCPMD5NOTFOUND},
	{"TCPMD5Unexpected", NET_MIB_TCPMD5UNEXPECTED},
	{nullptr, 0},
};

// Reads each counter once through count() and collects the nonzero ones until 16 are held or the
// indexes run out. With 20 nonzero counters this gives one group of 16 and one of 4. Both
// callbacks get the same ctx. Since the line break comes first on each line, the last line is left
// open for the caller to end.
void snmp_icmpmsg_lines(u64 (*count)(void *ctx, int index), void (*put)(void *ctx, const char *text), void *ctx)
{
	// A group is held back because its line of names must be out before its first value. Keeping
	// the values read also makes the printed number the one that passed the zero test, even if the
	// counter moves meanwhile.
	int types[16];
	u64 vals[16];
	int n = 0;
	// Large enough for the longest piece: a space and the 20 digits of the largest u64 take 22
	// bytes with the terminator. The buffer is reused for each piece, so put() must have finished
	// with the text when it returns.
	char item[32];
	auto flush = [&]() {
		// An empty group prints nothing, not even the prefixes. This covers both the case of all
		// counters zero and the final call after an exact multiple of 16.
		if (!n)
			return;
		put(ctx, "\nIcmpMsg:");
		for (int i = 0; i < n; i++) {
			// The low byte is the ICMP type in both halves of the index range: index 8 prints as
			// InType8, and ICMPMSG_OUT_BASE + 8 as OutType8.
			snprintf(item, sizeof(item), " %sType%u", types[i] >= ICMPMSG_OUT_BASE ? "Out" : "In",
				 (unsigned)(types[i] & 0xff));
			put(ctx, item);
		}
		put(ctx, "\nIcmpMsg:");
		for (int i = 0; i < n; i++) {
			snprintf(item, sizeof(item), " %llu", (unsigned long long)vals[i]);
			put(ctx, item);
		}
		n = 0;
	};
	for (int i = 0; i < SNMP_ICMPMSG_SIZE; i++) {
		u64 v = count(ctx, i);
		if (!v)
			continue;
		types[n] = i;
		vals[n] = v;
		// Flushing as soon as the sixteenth entry is stored resets n to 0, which keeps the next
		// store inside the arrays.
		if (++n == 16)
			flush();
	}
	// Writes out the last group, which holds fewer than 16 entries.
	flush();
}

EXTERN_C_END

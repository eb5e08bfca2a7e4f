#pragma once
// What the tests of TCP's IPv4 entry stand in for: the replies IPv4 would
// send, the receiving device and route, and the other TCP areas.
#include <vector>
#include <net/ip.h>
#include <net/route.h>
#include "inet_tables_fakes.h"

// One reply handed to ip_send_unicast_reply, with the checksum filled as
// IPv4 fills it.
struct host_reply {
	std::vector<u8> bytes;
	int bound_dev_if;
};
extern std::vector<host_reply> host_replies;
// What a diverter answers (0 takes the segment) and how often it was asked.
extern int host_diverter_answer, host_diverter_calls;
// The options tcp_parse_options reports while the receive side is absent.
extern struct tcp_rx_options host_parsed_options;
// The socket that sends the replies.
extern struct sock *host_ctl_sock;
// The routes the request and cookie paths find: none when null.
extern struct rt_cache_entry *host_output_route;

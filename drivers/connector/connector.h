/*
 * Pairs the registration of a callback under an identifier with its removal and with message
 * sending; registering an identifier twice gives -EINVAL.
 */
#pragma once
// What the connector's files share.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/netlink_abi.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
[[nodiscard]] int cn_add_callback(const struct cb_id *id, const char *name, void (*callback)(struct cn_msg *msg));
void cn_del_callback(const struct cb_id *id);
int cn_netlink_send(struct cn_msg *msg, u32 group, gfp_t gfp);
EXTERN_C_END

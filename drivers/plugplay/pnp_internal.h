/*
 * Gives the source files that include it a common log prefix and the declarations they call across
 * one another.
 */
#pragma once
// What the Plug and Play files share among themselves.
#include <quarn/pnp.h>
#include <quarn/printk.h>

// The level must be a string literal, because it is joined to the format at compile time. pdev is
// evaluated twice, so pass it no expression with side effects.
#define pnp_printk(level, pdev, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(&(pdev)->dev), dev_name(&(pdev)->dev), ##__VA_ARGS__)

EXTERN_C_BEGIN
extern struct device_attribute pnp_attr_options, pnp_attr_resources, pnp_attr_id;
int __pnp_add_device(struct pnp_dev *dev);
void __pnp_remove_device(struct pnp_dev *dev);
void pnp_free_ids(struct pnp_id *id);
const struct pnp_card_device_id *pnp_match_card(struct pnp_card_driver *drv, struct pnp_card *card);
// Drops every current resource.
void pnp_init_resources(struct pnp_dev *dev);
void dbg_pnp_show_resources(struct pnp_dev *dev, const char *desc);
void dbg_pnp_show_option(struct pnp_dev *dev, struct pnp_option *option);
int pnp_option_text(char *buf, int size, struct pnp_option *option);
int pnp_parse_reserve(char *str, int *table, int n);
EXTERN_C_END

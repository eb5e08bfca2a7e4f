# JFFS2 writes from busybox: the flash mounted read-write, changed by
# /bb/jffs2_ops, unmounted for the host to save; then listed by a fresh
# read-only mount (/bb/jffs2_list), which ends the run.
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mkdir -p /mnt
$bb mount -t jffs2 mtd0 /mnt
echo "@@RWMOUNT $?"
$bb sh /bb/jffs2_ops /mnt
echo "@@OPS $?"
echo "@@STATFS_RW $($bb stat -f -c '%t %S %b %f' /mnt)"
$bb umount /mnt
echo "@@WRITTEN $?"
exec $bb sh /bb/jffs2_list mtd0

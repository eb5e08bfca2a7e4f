# Changes to a JFFS2 tree of every kind a user makes, each followed by a
# sync. Run in the guest on the mounted flash and by the host on a copy of
# the tree, so that both must end alike. $1: the tree; $BB: busybox.
bb=${BB:-/bb/busybox}
cd "$1" || exit 1
s() { $bb sync; }
$bb cp -a a copy_of_a; s
$bb cp -a s4097 s4097.copy; s
printf 'OVERWRITE' | $bb dd of=s4096 bs=1 seek=100 conv=notrunc 2>/dev/null; s
printf 'X' | $bb dd of=text1m bs=1 seek=500000 conv=notrunc 2>/dev/null; s
for i in 1 2 3 4 5; do printf '0123456789' >> one; s; done
for i in 1 2 3; do printf '0123456789' >> s4095; s; done
$bb truncate -s 1000 s4095; s
$bb truncate -s 10000 s4095; s
$bb truncate -s 0 s4097.copy; s
$bb truncate -s 5000 empty; s
printf 'abc' | $bb dd of=holey bs=1 seek=10000 2>/dev/null; s
echo replaced > new1; $bb mv new1 s4096; s
$bb mkdir emptydir movedir; echo inside > movedir/f; $bb mv -T movedir emptydir 2>/dev/null; s
$bb rm rand300k; s
$bb rm -r many; s
$bb mkdir -p d1/d2/d3; $bb rmdir d1/d2/d3; s
$bb ln s4095 hard2; s
$bb ln -s s4095 soft2; s
$bb ln -s "$($bb printf '%0254d' 7)" soft254; s
$bb mknod cdev2 c 4 65; $bb mknod bdev2 b 259 300; s
$bb mkfifo fifo2; s
$bb chmod 4711 one; s
$bb chown 1234:567 s4097; s
$bb chown -h 9:10 soft2; s
$bb touch -d '2001-02-03 04:05:06' one; s
$bb dd if=/dev/zero of=zeros bs=4096 count=16 2>/dev/null; s
$bb mv a/b/c/deep.txt shallow.txt; s
$bb mv link1 link1.renamed; s
$bb mv d1 copy_of_a/b/d1moved; s
$bb mkdir victim; $bb mv -T emptydir victim 2>/dev/null; s
exit 0

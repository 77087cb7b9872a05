#!/bin/busybox sh
# The virtual machine's first process: mounts this machine's root (the 9p share
# "hostroot", read-only) under a tmpfs overlay, mounts the writable share "out" in it
# and hands over to the guest-init.sh found there.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do insmod "/modules/$module.ko"; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro hostroot /lower
mount -t tmpfs -o size=1536m tmpfs /upper
mkdir -p /upper/data /upper/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work /newroot
mkdir -p /newroot/vmout
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out /newroot/vmout
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/sh /vmout/guest-init.sh

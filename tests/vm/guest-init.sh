#!/bin/sh
# Runs inside the virtual machine, in this machine's root: a learner's desktop with
# udev and without a sound server yet, whose sound card is ALSA's loopback card (card
# 0, the default device), with virtual raw MIDI ports and the sequencer's Midi
# Through. Runs the command the host wrote, in the host's folder, and powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t tmpfs tmpfs /run
# Temporary files (the test services' install folders) on a tmpfs of their own; /tmp
# stays this machine's, where the build folder may be.
mkdir -p /run/tmp
export TMPDIR=/run/tmp
mkdir -p /dev/shm /dev/pts && mount -t tmpfs tmpfs /dev/shm && mount -t devpts devpts /dev/pts
ip link set lo up
modprobe snd-aloop index=0
modprobe snd-seq
modprobe snd-seq-dummy
modprobe snd-virmidi index=1
# As a desktop has them: WirePlumber's logind monitor needs logind's folders, and its
# ALSA monitor takes only the cards udev has set up.
mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users /run/systemd/machines
/lib/systemd/systemd-udevd --daemon
udevadm control --ping --timeout=30
udevadm trigger --action=add
udevadm settle --timeout=60
cd "$(cat /vmout/folder)"
# Software emulation is several times slower than the machine: the tests' waits stretch.
export PIANOCORVIDA_TEST_TIME_SCALE=4
(. /vmout/command) > /vmout/output 2>&1
echo $? > /vmout/status
sync
poweroff -f

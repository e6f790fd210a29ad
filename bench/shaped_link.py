#!/usr/bin/env python3
"""A link shaped like a real device's, between the adb server and an
emulated device, for the benchmarks.

On a phone the hop that users wait for is the one between the adb server
and the device (USB 2.0 or Wi-Fi); the client-server hop is loopback and
stays fast. In a private network namespace everything runs on `lo`, so
this shapes `lo` with `tc` (Debian's iproute2):

  root   htb 1:, default class 1:10
  1:10   unshaped (everything else: the client-server hop)
  1:20   the profile's rate, fed by two u32 filters that match the
         device's TCP port as source and as destination (both directions
         of the server-device hop leave through `lo`)

The machines' kernels have htb, tbf and u32 but neither netem nor prio:
there is no added delay, only the rate. Run inside a network namespace of
your own (unshare --net, or tests/support/private_net.sh), as root:

  bench/shaped_link.py apply --port DEVICE_PORT --profile usb2
  bench/shaped_link.py show
  bench/shaped_link.py clear

As a module: apply(port, profile), clear(), PROFILES.
"""
import argparse
import subprocess
import sys

# Profiles: name -> (label, rate in Mbit/s).
PROFILES = {
    "usb2": ("USB 2.0", 280),
    "wifi": ("Wi-Fi", 80),
}

DEV = "lo"
# The unshaped class must not be the limit of a loopback transfer
# (several GB/s): htb takes 64-bit rates.
UNSHAPED = "100gbit"
# Loopback packets are up to 64 KiB: the buckets take several at once, so
# that a rate is kept without a burst of a whole second.
BURST = "256k"
QUANTUM = "65536"


def _tc(*args, check=True):
    return subprocess.run(["tc", *args], check=check, capture_output=True, text=True)


def clear(dev=DEV):
    """Removes the shaping (nothing to remove is no failure)."""
    _tc("qdisc", "del", "dev", dev, "root", check=False)


def apply(port, profile, dev=DEV):
    """Shapes the traffic to and from TCP port `port` at the profile's rate."""
    if profile not in PROFILES:
        raise ValueError(f"unknown profile {profile!r} (known: {', '.join(PROFILES)})")
    _, mbit = PROFILES[profile]
    rate = f"{mbit}mbit"
    clear(dev)
    _tc("qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "10")
    _tc("class", "add", "dev", dev, "parent", "1:", "classid", "1:10", "htb", "rate", UNSHAPED,
        "burst", BURST, "cburst", BURST, "quantum", QUANTUM)
    _tc("class", "add", "dev", dev, "parent", "1:", "classid", "1:20", "htb", "rate", rate, "ceil", rate,
        "burst", BURST, "cburst", BURST, "quantum", QUANTUM)
    for side in ("sport", "dport"):
        _tc("filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
            "match", "ip", side, str(port), "0xffff", "flowid", "1:20")


def show(dev=DEV):
    """The classes with their counters, as tc prints them."""
    return _tc("-s", "class", "show", "dev", dev).stdout + _tc("filter", "show", "dev", dev).stdout


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    a = sub.add_parser("apply", help="shape the server-device hop")
    a.add_argument("--port", type=int, required=True, help="the emulated device's TCP port")
    a.add_argument("--profile", choices=sorted(PROFILES), default="usb2")
    a.add_argument("--dev", default=DEV)
    c = sub.add_parser("clear", help="remove the shaping")
    c.add_argument("--dev", default=DEV)
    s = sub.add_parser("show", help="print the classes and filters")
    s.add_argument("--dev", default=DEV)
    args = p.parse_args(argv)
    try:
        if args.what == "apply":
            apply(args.port, args.profile, args.dev)
            label, mbit = PROFILES[args.profile]
            print(f"shaped_link: port {args.port} on {args.dev} at {mbit} Mbit/s ({label})")
        elif args.what == "clear":
            clear(args.dev)
        else:
            sys.stdout.write(show(args.dev))
    except subprocess.CalledProcessError as e:
        sys.stderr.write(f"shaped_link: {' '.join(e.cmd)}: {e.stderr.strip()}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

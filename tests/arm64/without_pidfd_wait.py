#!/usr/bin/python3
"""Runs a command on a host whose waitid() knows no P_PIDFD, for the arm64
programs under qemu-user 7.2.

Qt's QProcess starts children with forkfd, which checks for pidfd support
with waitid(P_PIDFD, ...) and, when the kernel answers, forks with
clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD). qemu-user 7.2 passes the
waitid() through to the kernel but refuses CLONE_PIDFD in clone() with
EINVAL, and forkfd has no way back from that: every QProcess::start() fails.
With waitid(P_PIDFD) answered by ENOSYS, as an older kernel would, forkfd
takes its other road (fork, SIGCHLD and a pipe), which qemu-user runs.

The seccomp filter holds for the command and everything it starts, qemu
included; nothing else is changed.

    without_pidfd_wait.py COMMAND [ARG...]
"""

import errno
import os
import sys

import seccomp

P_PIDFD = 3  # linux/wait.h


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rules = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    rules.add_rule(seccomp.ERRNO(errno.ENOSYS), "waitid", seccomp.Arg(0, seccomp.EQ, P_PIDFD))
    rules.load()
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()

"""The client's start-up when the local host name does not resolve, from outside."""

import os
import subprocess
import tempfile
import unittest

import harness
from harness import CLIENT_BANNER, Program, client_command

# Runs a command where the system's resolver knows no host: a mount
# namespace of its own, with an empty hosts file and a name service switch
# that looks in that file alone, so no name server is asked either.
NO_HOSTS = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
            'shift 2 && exec "$@"')


def without_hosts(command, scratch):
    hosts = os.path.join(scratch, "hosts")
    switch = os.path.join(scratch, "nsswitch.conf")
    with open(hosts, "w"):
        pass
    with open(switch, "w") as settings:
        settings.write("hosts: files\n")
    return ["unshare", "--mount", "sh", "-c", NO_HOSTS, "without-hosts", hosts, switch] + command


def can_hide_the_hosts():
    with tempfile.TemporaryDirectory() as scratch:
        try:
            return subprocess.run(without_hosts(["true"], scratch), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False


# Under Wine too: the .exe's resolver is Linux's there, in the same namespace.
class UnknownHostTest(unittest.TestCase):
    def test_an_unknown_host_is_reported_in_the_resolvers_words(self):
        if not os.path.exists("/etc/nsswitch.conf") or not can_hide_the_hosts():
            self.skipTest("cannot make a mount namespace with a hosts file of its own here")
        with tempfile.TemporaryDirectory() as scratch:
            with Program(without_hosts(client_command(), scratch)) as client:
                self.assertEqual(client.wait_exit(), 2)
                self.assertEqual(client.lines, CLIENT_BANNER + [
                    b"Could not find host!", b"Client Shutdown"])
                # The resolver's own text, not an errno text that happens
                # to share its code's number ("No such file or directory");
                # Windows' own words on the Windows build.
                harness.assert_reasons(self, client, [
                    (b"client: resolve localhost", b"Name or service not known")])


if __name__ == "__main__":
    unittest.main()

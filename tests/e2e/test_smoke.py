"""The quickest check: the server starts, prints a message, sees a client go."""

import unittest

from harness import SERVER_BANNER, Server, frame


class ServerSmokeTest(unittest.TestCase):
    def test_banner_and_one_message(self):
        with Server() as server:
            self.assertEqual(server.lines[:4], SERVER_BANNER + [b"Server Started"])
            sock, number = server.connect()
            sock.sendall(frame(b"hello"))
            server.wait_for(server.message_line(number, b"hello"))
            sock.close()
            server.wait_for(server.disconnected_line(number))


if __name__ == "__main__":
    unittest.main()

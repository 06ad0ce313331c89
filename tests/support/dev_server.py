"""A development server for preview tests: it takes its port from "--port N", listens there on
the loopback address, and tells each client the folder it runs in and the arguments it was
given, one line, then closes the connection."""

import os
import socket
import sys

port = int(sys.argv[sys.argv.index("--port") + 1])
listener = socket.socket()
listener.bind(("127.0.0.1", port))
listener.listen()
while True:
    client, _ = listener.accept()
    client.sendall((os.getcwd() + " " + " ".join(sys.argv[1:]) + "\n").encode())
    client.close()

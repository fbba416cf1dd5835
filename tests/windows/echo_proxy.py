"""An HTTPS proxy that answers every CONNECT itself, as the public-IP echo
service would: TLS with the certificate it is given, then the address in the
body. The client's connectivity check goes to the echo service of the build,
which a test machine cannot reach; the proxy variables bring it here.

    echo_proxy.py CERT KEY ADDRESS    prints the port it listens on
"""
import socket
import ssl
import sys
import threading

cert, key, address = sys.argv[1:4]
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn):
    with conn:
        head = read_head(conn)
        if head is None or not head.startswith(b"CONNECT "):
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            with tls.wrap_socket(conn, server_side=True) as inner:
                if read_head(inner) is None:
                    return
                body = address.encode()
                inner.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                              b"Connection: close\r\n\r\n%s" % (len(body), body))
        except (ssl.SSLError, OSError):
            pass


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()

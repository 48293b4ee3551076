# A broker that speaks MQTT 3.1.1 only, for the publisher's fallback: an
# MQTT 5 CONNECT gets the CONNACK 3.1.1 prescribes ("unacceptable protocol
# version") and the connection closes; a 3.1.1 one is accepted and its QoS 1
# publishes acknowledged. Prints "connect LEVEL" and "publish TOPIC PAYLOAD
# PROPERTIES" lines (PROPERTIES: "-" for 3.1.1, which has none).
#   mqtt311_broker.py PORT
import socket
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(conn):
    header = read_exact(conn, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exact(conn, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    return header, read_exact(conn, length)


def serve(conn):
    header, body = read_packet(conn)
    if header >> 4 != 1:
        return
    level = body[6]  # after the protocol name "MQTT" and its length
    print("connect", level, flush=True)
    if level != 4:
        conn.sendall(b"\x20\x02\x00\x01")
        return
    conn.sendall(b"\x20\x02\x00\x00")
    while True:
        header, body = read_packet(conn)
        kind = header >> 4
        if kind == 3:
            qos = (header >> 1) & 3
            size = int.from_bytes(body[:2], "big")
            topic = body[2:2 + size].decode()
            rest = body[2 + size:]
            if qos:
                packet_id, rest = rest[:2], rest[2:]
                conn.sendall(b"\x40\x02" + packet_id)
            print("publish", topic, rest.decode(errors="replace"), "-", flush=True)
        elif kind == 12:
            conn.sendall(b"\xd0\x00")
        elif kind == 14:
            return


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4)
print("listening", flush=True)
while True:
    conn, _ = listener.accept()
    try:
        serve(conn)
    except (EOFError, ConnectionError):
        pass
    conn.close()

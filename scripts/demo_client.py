#!/usr/bin/env python3
"""A small client of veskcli's command server over TCP: uploads a chunk
("U"), lists the stream's window ("L"), downloads the chunk back ("D") and
checks the bytes. Usage: demo_client.py PORT BUCKET OBJID STREAM UNIX_TS FILE"""
import json
import socket
import sys


def send(sock, request, payload=b""):
    body = json.dumps(request, separators=(",", ":")).encode()
    sock.sendall(str(len(body)).encode() + b"\n" + body + payload)


def read_line(f):
    line = f.readline()
    if not line:
        raise SystemExit("server closed the connection")
    return line.rstrip(b"\r\n")


def answer(f):
    size = int(read_line(f))
    return json.loads(f.read(size))


def main():
    port, bucket, objid, stream, ts, path = sys.argv[1:7]
    data = open(path, "rb").read()
    with socket.create_connection(("127.0.0.1", int(port))) as sock:
        f = sock.makefile("rb")
        send(sock, {"cmd": "U", "o": objid, "b": bucket, "sn": int(stream), "ts": int(ts),
                    "c": "mp4", "s": len(data)}, data)
        print("  U ->", json.dumps(answer(f)))
        send(sock, {"cmd": "L", "o": objid, "b": bucket, "sn": int(stream),
                    "tf": int(ts) - 60, "tt": int(ts) + 60})
        listed = answer(f)
        print("  L ->", json.dumps(listed))
        chunks = listed.get("c", [])
        if len(chunks) != 1:
            raise SystemExit("expected one chunk in the window")
        # The local store lists file paths; the key is what follows the bucket.
        key = chunks[0].split("/" + bucket + "/", 1)[1]
        send(sock, {"cmd": "D", "b": bucket, "chunk": key})
        head = answer(f)
        got = f.read(head.get("s", 0))
        print("  D ->", json.dumps(head), f"+ {len(got)} bytes")
        if got != data:
            raise SystemExit("downloaded bytes differ from the upload")
        print("  downloaded bytes are identical to the upload")


if __name__ == "__main__":
    main()

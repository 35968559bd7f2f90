#!/usr/bin/env python3
"""A small fake of the Google Cloud Storage JSON API for the tests, on loopback.

Written from Google's public JSON API reference. Serves:
  GET    /storage/v1/b?project=&prefix=&pageToken=&maxResults=    buckets.list
  POST   /storage/v1/b?project=                                   buckets.insert (409 if it exists)
  GET    /storage/v1/b/B                                          buckets.get
  DELETE /storage/v1/b/B                                          buckets.delete (409 unless empty)
  GET    /storage/v1/b/B/o?prefix=&delimiter=&pageToken=&maxResults=
                                                                  objects.list (byte order; names
                                                                  past the delimiter rolled up
                                                                  into "prefixes")
  GET    /storage/v1/b/B/o/O[?alt=media]                          objects.get (Range: 206/416)
  GET    /download/storage/v1/b/B/o/O                             the resource's mediaLink
  DELETE /storage/v1/b/B/o/O                                      objects.delete (204/404)
  POST   /storage/v1/b/B/o/O/compose                              objects.compose (1-32 sources)
  POST   /upload/storage/v1/b/B/o?uploadType=media|multipart|resumable, then PUT or POST to
         the resumable session: chunks by Content-Range, 308 with Range while incomplete (200
         with X-Http-Status-Code-Override: 308 when the request has X-GUploader-No-308: yes)
  POST   /batch/storage/v1                                        batch (at most 100 calls)
  POST   /token                                                   OAuth token endpoint (any grant)
  GET    /computeMetadata/v1/instance/service-accounts/default/token  (Metadata-Flavor: Google)
Anything before "/storage/v1", "/upload/storage/v1", "/download/storage/v1" or
"/batch/storage/v1" in a path is ignored, so that clients that take a base URL with a path work too.

Test controls (scoped to one bucket or project, so that tests sharing the server do not
disturb each other):
  POST /_fake/faults  {"scope": NAME, "object_page": N, "bucket_page": N,
                       "batch": "missing_part"|"not_multipart"|"status_500"|"bad_subresponse",
                       "refuse_delete": [object names], "fail": {"method": M, "status": S, "count": N},
                       "time_created": RFC3339}
  GET  /_fake/log?scope=NAME   the requests that touched that bucket or project, as JSON
  GET  /_fake/tokens           how many tokens /token and the metadata endpoint gave out
Object contents live in files under --data; --latency-ms delays every API request (benchmarks).
"""
import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import re
import signal
import socketserver
import sys
import threading
import time
import urllib.parse
import uuid

LOCK = threading.Lock()
BUCKETS = {}  # name -> {"project", "resource", "objects": {name: obj}}
FAULTS = {}   # scope -> dict
LOG = {}      # scope -> [entries]
UPLOADS = {}  # upload id -> {"bucket", "name", "path", "size"}
TOKENS = {"count": 0}
DATA_DIR = "."
LATENCY = 0.0  # seconds added to every API request (a stand-in for the network)
MAX_BATCH = 100

_CRC_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)


def crc32c_file(path):
    crc = 0xFFFFFFFF
    table = _CRC_TABLE
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 16)
            if not block:
                break
            for b in block:
                crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return base64.b64encode((crc ^ 0xFFFFFFFF).to_bytes(4, "big")).decode()


def now_rfc3339():
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def error_body(code, message, reason):
    return json.dumps({"error": {"code": code, "message": message,
                                 "errors": [{"domain": "global", "reason": reason,
                                             "message": message}]}}).encode()


class Reply:
    def __init__(self, status, body=b"", headers=None, path=None, start=0, length=None):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.path = path  # a file to send as the body
        self.start = start  # from this offset of the file,
        self.length = length  # this many bytes (None: to its end)


def json_reply(status, obj):
    return Reply(status, json.dumps(obj).encode(), {"Content-Type": "application/json; charset=UTF-8"})


def err(code, message, reason):
    return Reply(code, error_body(code, message, reason),
                 {"Content-Type": "application/json; charset=UTF-8"})


def log(scope, entry):
    with LOCK:
        LOG.setdefault(scope, []).append(entry)


def fault(scope, key, default=None):
    with LOCK:
        return FAULTS.get(scope, {}).get(key, default)


def take_failure(scope, method):
    """An injected failure status for this request, counting it down."""
    with LOCK:
        f = FAULTS.get(scope, {}).get("fail")
        if not f or f.get("count", 0) <= 0:
            return None
        if f.get("method") and f["method"] != method:
            return None
        f["count"] -= 1
        return f.get("status", 503)


def object_resource(bucket, obj, want_hashes, base):
    quoted = "b/%s/o/%s" % (urllib.parse.quote(bucket, safe=""),
                            urllib.parse.quote(obj["name"], safe=""))
    r = {"kind": "storage#object", "id": "%s/%s/%s" % (bucket, obj["name"], obj["generation"]),
         "selfLink": "%s/storage/v1/%s" % (base, quoted),
         "mediaLink": "%s/download/storage/v1/%s?generation=%s&alt=media" % (
             base, quoted, obj["generation"]),
         "name": obj["name"], "bucket": bucket, "generation": str(obj["generation"]),
         "metageneration": "1", "contentType": obj.get("contentType", "application/octet-stream"),
         "size": str(obj["size"]), "timeCreated": obj["timeCreated"], "updated": obj["timeCreated"],
         "etag": obj["etag"], "storageClass": "STANDARD"}
    if obj.get("metadata"):
        r["metadata"] = obj["metadata"]
    if obj.get("componentCount"):
        r["componentCount"] = obj["componentCount"]
    elif obj.get("md5Hash"):
        r["md5Hash"] = obj["md5Hash"]
    # CRC32C costs a pure-Python pass over the content: it is computed only
    # for the answer of a write by a client that asks for hashes (the
    # Node.js client refuses an upload answer without it), and reported
    # wherever it is known.
    if want_hashes and "crc32c" not in obj:
        obj["crc32c"] = crc32c_file(obj["path"])
    if "crc32c" in obj:
        r["crc32c"] = obj["crc32c"]
    return r


def page_of(names, token, size):
    start = 0
    if token:
        after = base64.urlsafe_b64decode(token.encode()).decode()
        start = next((i for i, n in enumerate(names) if n > after), len(names))
    chunk = names[start:start + size]
    nxt = None
    if start + size < len(names) and chunk:
        nxt = base64.urlsafe_b64encode(chunk[-1].encode()).decode()
    return chunk, nxt


def store_object(bucket, name, path, size, md5=None, content_type=None, components=0,
                 metadata=None):
    with LOCK:
        b = BUCKETS.get(bucket)
        if b is None:
            os.unlink(path)
            return None
        old = b["objects"].get(name)
        gen = (old["generation"] + 1) if old else 1
        created = FAULTS.get(bucket, {}).get("time_created") or now_rfc3339()
        obj = {"name": name, "path": path, "size": size, "generation": gen,
               "timeCreated": created, "etag": uuid.uuid4().hex[:16],
               "contentType": content_type or "application/octet-stream"}
        if metadata:
            obj["metadata"] = metadata
        if components:
            obj["componentCount"] = components
        elif md5 is not None:
            obj["md5Hash"] = base64.b64encode(md5).decode()
        b["objects"][name] = obj
    if old:
        try:
            os.unlink(old["path"])
        except OSError:
            pass
    return obj


def new_data_path():
    return os.path.join(DATA_DIR, uuid.uuid4().hex)


def write_stream(reader, length):
    """Writes `length` bytes (None: until reader ends) to a new data file."""
    path = new_data_path()
    md5 = hashlib.md5()
    size = 0
    with open(path, "wb") as f:
        for block in reader(length):
            md5.update(block)
            f.write(block)
            size += len(block)
    return path, size, md5.digest()


def split_path(raw_path):
    """('api'|'upload'|'batch'|None, [decoded segments after the API root])."""
    for kind, root in (("upload", "/upload/storage/v1"), ("batch", "/batch/storage/v1"),
                       ("download", "/download/storage/v1"), ("api", "/storage/v1")):
        i = raw_path.find(root)
        if i >= 0:
            rest = raw_path[i + len(root):]
            segs = [urllib.parse.unquote(s) for s in rest.split("/")[1:]] if rest else []
            return kind, segs
    return None, []


def header(headers, name):
    name = name.lower()
    return next((v for k, v in headers.items() if k.lower() == name), None)


def base_url(headers):
    """The scheme and host that links in answers point back to."""
    return "http://" + (header(headers, "Host") or "127.0.0.1")


def byte_range(spec, size):
    """(start, length) of a Range header's one byte range; None for the whole object
    (no header, or a form the service does not serve, such as several ranges); "bad"
    when nothing of the object lies in it."""
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", spec or "")
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):  # the last N bytes
        n = int(m.group(2))
        if n == 0 or size == 0:
            return "bad"
        return max(size - n, 0), min(n, size)
    first = int(m.group(1))
    if first >= size:
        return "bad"
    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
    if last < first:
        return None  # not a valid range: ignored, as HTTP says
    return first, last - first + 1


def listing_entries(names, prefix, delimiter):
    """The names, with every name that holds the delimiter after the prefix rolled up
    into the part up to and with that delimiter; in order, each once, and the set of
    the rolled-up ones."""
    if not delimiter:
        return names, set()
    out, rolled = [], set()
    for n in names:
        i = n.find(delimiter, len(prefix))
        if i >= 0:
            n = n[:i + len(delimiter)]
            if n in rolled:
                continue
            rolled.add(n)
        out.append(n)
    return out, rolled


def media_reply(obj, res, headers):
    h = {"Content-Type": obj["contentType"], "X-Goog-Generation": str(obj["generation"]),
         "Accept-Ranges": "bytes"}
    hashes = []
    if "crc32c" in res:
        hashes.append("crc32c=" + res["crc32c"])
    if "md5Hash" in res:
        hashes.append("md5=" + res["md5Hash"])
    if hashes:
        h["X-Goog-Hash"] = ",".join(hashes)
    size = obj["size"]
    rng = byte_range(header(headers, "Range"), size)
    if rng == "bad":
        return Reply(416, b"", {"Content-Range": "bytes */%d" % size})
    if rng is None:
        return Reply(200, headers=h, path=obj["path"])
    start, length = rng
    h["Content-Range"] = "bytes %d-%d/%d" % (start, start + length - 1, size)
    return Reply(206, headers=h, path=obj["path"], start=start, length=length)


def dispatch(method, raw_path, query, headers, body, base=None):
    """Every JSON call (direct or inside a batch). Returns a Reply."""
    kind, segs = split_path(raw_path)
    q = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
    want_hashes = "x-goog-api-client" in {k.lower() for k in headers}
    base = base or base_url(headers)
    if kind == "download" and method == "GET":
        q["alt"] = "media"
    elif kind != "api":
        return err(404, "Not Found", "notFound")
    if segs == ["b"] and method == "GET":
        project = q.get("project", "")
        log(project, {"method": method, "op": "buckets.list", "query": query})
        st = take_failure(project, method)
        if st:
            return err(st, "injected failure", "backendError")
        prefix = q.get("prefix", "")
        with LOCK:
            names = sorted(n for n, b in BUCKETS.items()
                           if b["project"] == project and n.startswith(prefix))
            resources = {n: BUCKETS[n]["resource"] for n in names}
        size = int(q.get("maxResults") or fault(project, "bucket_page", 1000))
        chunk, nxt = page_of(names, q.get("pageToken"), size)
        out = {"kind": "storage#buckets", "items": [resources[n] for n in chunk]}
        if nxt:
            out["nextPageToken"] = nxt
        return json_reply(200, out)
    if segs == ["b"] and method == "POST":
        project = q.get("project", "")
        try:
            res = json.loads(body or b"{}")
        except ValueError:
            return err(400, "Invalid JSON payload", "parseError")
        name = res.get("name", "")
        log(project, {"method": method, "op": "buckets.insert", "body": res})
        log(name, {"method": method, "op": "buckets.insert", "body": res})
        if not re.fullmatch(r"[a-z0-9][a-z0-9._-]{1,61}[a-z0-9]", name):
            return err(400, "Invalid bucket name: '%s'" % name, "invalid")
        with LOCK:
            if name in BUCKETS:
                return err(409, "The requested bucket name is not available.", "conflict")
            res = dict(res, kind="storage#bucket", id=name, projectNumber="1",
                       timeCreated=now_rfc3339())
            BUCKETS[name] = {"project": project, "resource": res, "objects": {}}
        return json_reply(200, res)
    if len(segs) < 2 or segs[0] != "b":
        return err(404, "Not Found", "notFound")
    bucket = segs[1]
    with LOCK:
        exists = bucket in BUCKETS
    op = {2: "buckets", 3: "objects.list", 4: "objects", 5: "objects.compose"}.get(len(segs), "?")
    log(bucket, {"method": method, "op": op, "object": segs[3] if len(segs) > 3 else "",
                 "query": query})
    st = take_failure(bucket, method)
    if st:
        return err(st, "injected failure", "backendError")
    if not exists:
        return err(404, "The specified bucket does not exist.", "notFound")
    if len(segs) == 2 and method == "GET":
        with LOCK:
            return json_reply(200, BUCKETS[bucket]["resource"])
    if len(segs) == 2 and method == "DELETE":
        with LOCK:
            if BUCKETS[bucket]["objects"]:
                return err(409, "The bucket you tried to delete is not empty.", "conflict")
            BUCKETS.pop(bucket)
        return Reply(204)
    if len(segs) == 3 and segs[2] == "o" and method == "GET":
        prefix = q.get("prefix", "")
        with LOCK:
            objs = BUCKETS[bucket]["objects"]
            names = sorted(n for n in objs if n.startswith(prefix))
        entries, rolled = listing_entries(names, prefix, q.get("delimiter", ""))
        size = int(q.get("maxResults") or fault(bucket, "object_page", 1000))
        chunk, nxt = page_of(entries, q.get("pageToken"), size)
        with LOCK:
            objs = BUCKETS[bucket]["objects"]
            items = [object_resource(bucket, objs[n], False, base)
                     for n in chunk if n not in rolled and n in objs]
        out = {"kind": "storage#objects", "items": items}
        prefixes = [n for n in chunk if n in rolled]
        if prefixes:
            out["prefixes"] = prefixes
        if nxt:
            out["nextPageToken"] = nxt
        return json_reply(200, out)
    if len(segs) == 4 and segs[2] == "o":
        name = segs[3]
        if method == "DELETE":
            if name in (fault(bucket, "refuse_delete") or []):
                return err(403, "Access denied to %s/%s." % (bucket, name), "forbidden")
            with LOCK:
                obj = BUCKETS[bucket]["objects"].pop(name, None)
            if obj is None:
                return err(404, "No such object: %s/%s" % (bucket, name), "notFound")
            try:
                os.unlink(obj["path"])
            except OSError:
                pass
            return Reply(204)
        if method == "GET":
            with LOCK:
                obj = BUCKETS[bucket]["objects"].get(name)
                if obj is not None:
                    res = object_resource(bucket, obj, False, base)
            if obj is None:
                return err(404, "No such object: %s/%s" % (bucket, name), "notFound")
            if q.get("alt") == "media":
                return media_reply(obj, res, headers)
            return json_reply(200, res)
    if len(segs) == 5 and segs[2] == "o" and segs[4] == "compose" and method == "POST":
        name = segs[3]
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            return err(400, "Invalid JSON payload", "parseError")
        sources = [s.get("name", "") for s in req.get("sourceObjects", [])]
        log(bucket, {"method": method, "op": "compose.sources", "object": name,
                     "count": len(sources)})
        if not 1 <= len(sources) <= 32:
            return err(400, "The number of source components provided (%d) is outside 1..32"
                       % len(sources), "invalid")
        with LOCK:
            objs = BUCKETS[bucket]["objects"]
            missing = [s for s in sources if s not in objs]
            paths = [objs[s]["path"] for s in sources if s in objs]
            components = sum(objs[s].get("componentCount", 1) for s in sources if s in objs)
        if missing:
            return err(404, "Object %s (generation: 0) not found." % missing[0], "notFound")
        path = new_data_path()
        size = 0
        with open(path, "wb") as out:
            for p in paths:
                with open(p, "rb") as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        out.write(block)
                        size += len(block)
        ctype = (req.get("destination") or {}).get("contentType")
        obj = store_object(bucket, name, path, size, content_type=ctype, components=components)
        if obj is None:
            return err(404, "The specified bucket does not exist.", "notFound")
        with LOCK:
            return json_reply(200, object_resource(bucket, obj, want_hashes, base))
    return err(404, "Not Found", "notFound")


def parse_http_request(part):
    head, _, body = part.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    method, target, _ = lines[0].decode().split(" ", 2)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.decode().partition(":")
        headers[k.strip()] = v.strip()
    n = int(headers.get("Content-Length", headers.get("content-length", len(body))))
    path, _, query = target.partition("?")
    return method, path, query, headers, body[:n]


def split_multipart(body, boundary):
    delim = b"--" + boundary.encode()
    parts = []
    for chunk in body.split(delim)[1:]:
        if chunk.startswith(b"--"):
            break
        # The rest of the boundary line: transport padding, then its line end.
        eol = chunk.find(b"\r\n")
        chunk = chunk[eol + 2:] if eol >= 0 else b""
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        if chunk.startswith(b"\r\n"):
            # A part without header fields (the Go client's media part when no
            # content type is given): the blank line comes at once.
            head, content = b"", chunk[2:]
        else:
            head, _, content = chunk.partition(b"\r\n\r\n")
        hdrs = {}
        for line in head.split(b"\r\n"):
            if not line:
                continue
            k, _, v = line.decode().partition(":")
            hdrs[k.strip().lower()] = v.strip()
        parts.append((hdrs, content))
    return parts


def boundary_of(ctype):
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    return m.group(1) if m else None


def batch(headers, body):
    ctype = headers.get("Content-Type", "")
    b = boundary_of(ctype)
    if not ctype.startswith("multipart/mixed") or not b:
        return err(400, "Invalid multipart request", "invalid")
    parts = split_multipart(body, b)
    calls = []
    for hdrs, content in parts:
        if hdrs.get("content-type") != "application/http":
            return err(400, "Each part must be application/http", "invalid")
        calls.append((hdrs.get("content-id", ""), parse_http_request(content)))
    scopes = set()
    for _, (m, p, q, h, bd) in calls:
        _, segs = split_path(p)
        if len(segs) >= 2:
            scopes.add(segs[1])
    scope = sorted(scopes)[0] if scopes else ""
    log(scope, {"method": "POST", "op": "batch", "calls": len(calls)})
    if len(calls) > MAX_BATCH:
        return err(400, "A batch request may hold at most %d calls" % MAX_BATCH, "invalid")
    st = take_failure(scope, "BATCH")
    if st:
        return err(st, "injected failure", "backendError")
    mode = fault(scope, "batch")
    if mode == "not_multipart":
        return json_reply(200, {"kind": "not a batch answer"})
    if mode == "status_500":
        return err(500, "Backend Error", "backendError")
    out_b = "batch_" + uuid.uuid4().hex
    out = []
    for i, (cid, (m, p, q, h, bd)) in enumerate(calls):
        if mode == "missing_part" and i == len(calls) - 1:
            break
        r = dispatch(m, p, q, h, bd, base_url(headers))
        payload = r.body
        if mode == "bad_subresponse" and i == 0:
            text = b"garbage\r\n\r\n"
        else:
            text = ("HTTP/1.1 %d %s\r\n" % (r.status, http.HTTPStatus(r.status).phrase)).encode()
            for k, v in r.headers.items():
                text += ("%s: %s\r\n" % (k, v)).encode()
            text += b"Content-Length: %d\r\n\r\n" % len(payload) + payload
        rid = "response-" + cid.strip("<>") if cid else "response-%d" % i
        out.append(b"--" + out_b.encode() + b"\r\nContent-Type: application/http\r\nContent-ID: "
                   + rid.encode() + b"\r\n\r\n" + text + b"\r\n")
    data = b"".join(out) + b"--" + out_b.encode() + b"--\r\n"
    return Reply(200, data, {"Content-Type": "multipart/mixed; boundary=" + out_b})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, the body
    # waits for the client's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def chunks(self, length):
        if length is None and "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                left = size
                while left > 0:
                    block = self.rfile.read(min(left, 1 << 20))
                    if not block:
                        return
                    left -= len(block)
                    yield block
                self.rfile.readline()
        else:
            left = length or 0
            while left > 0:
                block = self.rfile.read(min(left, 1 << 20))
                if not block:
                    return
                left -= len(block)
                yield block

    def length(self):
        v = self.headers.get("Content-Length")
        return int(v) if v is not None else None

    def body(self):
        return b"".join(self.chunks(self.length()))

    def send(self, r):
        # The upload service's own name for 308 (not HTTP's "Permanent Redirect").
        self.send_response(r.status, "Resume Incomplete" if r.status == 308 else None)
        for k, v in r.headers.items():
            self.send_header(k, v)
        if r.path:
            left = os.path.getsize(r.path) - r.start if r.length is None else r.length
            self.send_header("Content-Length", str(left))
            self.end_headers()
            with open(r.path, "rb") as f:
                f.seek(r.start)
                while left > 0:
                    block = f.read(min(left, 1 << 20))
                    if not block:
                        break
                    self.wfile.write(block)
                    left -= len(block)
        else:
            self.send_header("Content-Length", str(len(r.body)))
            self.end_headers()
            if r.body:
                self.wfile.write(r.body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        headers = dict(self.headers.items())
        if url.path.startswith("/_fake/"):
            return self.send(self.control(url))
        if LATENCY:
            time.sleep(LATENCY)
        if url.path == "/token" and self.command == "POST":
            self.body()
            return self.send(self.token())
        if url.path.startswith("/computeMetadata/v1/instance/service-accounts/default/token"):
            if self.headers.get("Metadata-Flavor") != "Google":
                return self.send(Reply(403, b"Missing Metadata-Flavor:Google header."))
            return self.send(self.token())
        kind, segs = split_path(url.path)
        if kind == "upload":
            return self.send(self.upload(url, segs))
        if kind == "batch" and self.command == "POST":
            return self.send(batch(headers, self.body()))
        body = self.body() if self.command in ("POST", "PUT", "PATCH") else b""
        return self.send(dispatch(self.command, url.path, url.query, headers, body))

    def token(self):
        with LOCK:
            TOKENS["count"] += 1
            n = TOKENS["count"]
        return json_reply(200, {"access_token": "fake-token-%d" % n, "expires_in": 3600,
                                "token_type": "Bearer"})

    def control(self, url):
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/_fake/faults" and self.command == "POST":
            cfg = json.loads(self.body() or b"{}")
            scope = cfg.pop("scope", "")
            with LOCK:
                FAULTS.setdefault(scope, {}).update(cfg)
            return json_reply(200, {"ok": True})
        if url.path == "/_fake/log":
            with LOCK:
                return json_reply(200, LOG.get(q.get("scope", ""), []))
        if url.path == "/_fake/tokens":
            with LOCK:
                return json_reply(200, TOKENS)
        return err(404, "Not Found", "notFound")

    def upload(self, url, segs):
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        want_hashes = "x-goog-api-client" in {k.lower() for k in self.headers.keys()}
        if self.command in ("PUT", "POST") and "upload_id" in q:
            return self.resumable_put(q["upload_id"], want_hashes)
        if len(segs) != 3 or segs[0] != "b" or segs[2] != "o" or self.command != "POST":
            self.body()
            return err(404, "Not Found", "notFound")
        bucket = segs[1]
        utype = q.get("uploadType", "")
        log(bucket, {"method": "POST", "op": "objects.insert", "uploadType": utype,
                     "object": q.get("name", ""), "query": url.query})
        st = take_failure(bucket, "UPLOAD")
        if st:
            self.body()
            return err(st, "injected failure", "backendError")
        with LOCK:
            exists = bucket in BUCKETS
        if not exists:
            self.body()
            return err(404, "The specified bucket does not exist.", "notFound")
        if utype == "media":
            name = q.get("name", "")
            if not name:
                self.body()
                return err(400, "Required parameter: name", "required")
            path, size, md5 = write_stream(self.chunks, self.length())
            obj = store_object(bucket, name, path, size, md5, self.headers.get("Content-Type"))
        elif utype == "multipart":
            b = boundary_of(self.headers.get("Content-Type"))
            parts = split_multipart(self.body(), b or "")
            if len(parts) != 2:
                return err(400, "multipart upload needs metadata and media", "invalid")
            meta = json.loads(parts[0][1] or b"{}")
            name = meta.get("name") or q.get("name", "")
            path = new_data_path()
            with open(path, "wb") as f:
                f.write(parts[1][1])
            obj = store_object(bucket, name, path, len(parts[1][1]),
                               hashlib.md5(parts[1][1]).digest(),
                               meta.get("contentType") or parts[1][0].get("content-type"),
                               metadata=meta.get("metadata"))
        elif utype == "resumable":
            raw = self.body()
            meta = json.loads(raw) if raw.strip() else {}
            uid = uuid.uuid4().hex
            path = new_data_path()
            open(path, "wb").close()
            with LOCK:
                UPLOADS[uid] = {"bucket": bucket, "name": meta.get("name") or q.get("name", ""),
                                "path": path, "size": 0,
                                "contentType": meta.get("contentType"),
                                "metadata": meta.get("metadata")}
            host = self.headers.get("Host", "127.0.0.1")
            loc = "http://%s/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
                host, urllib.parse.quote(bucket, safe=""), uid)
            return Reply(200, b"", {"Location": loc, "X-GUploader-UploadID": uid})
        else:
            self.body()
            return err(400, "Invalid uploadType '%s'" % utype, "invalid")
        if obj is None:
            return err(404, "The specified bucket does not exist.", "notFound")
        with LOCK:
            return json_reply(200, object_resource(bucket, obj, want_hashes,
                                                   base_url(self.headers)))

    def resumable_put(self, uid, want_hashes):
        """One request to a resumable session: a chunk ("bytes A-B/TOTAL", TOTAL "*"
        while the client does not know it yet), a final empty request ("bytes */TOTAL")
        or a status query ("bytes */*")."""
        with LOCK:
            up = UPLOADS.get(uid)
        if up is None:
            self.body()
            return err(404, "No such upload", "notFound")
        rng = self.headers.get("Content-Range", "").strip()
        log(up["bucket"], {"method": self.command, "op": "objects.insert.resume", "range": rng})
        m = re.fullmatch(r"bytes (?:\*|(\d+)-(\d+|\*))/(\d+|\*)", rng)
        if rng and not m:
            self.body()
            return err(400, "Invalid Content-Range: %s" % rng, "invalid")
        first = int(m.group(1)) if m and m.group(1) else None
        if first is not None and first > up["size"]:
            self.body()
            return err(400, "The chunk starts at byte %d, but the upload holds %d bytes"
                       % (first, up["size"]), "invalid")
        # Bytes the session already holds (a chunk sent again) are skipped.
        skip = up["size"] - first if first is not None else 0
        with open(up["path"], "ab") as f:
            for block in self.chunks(self.length()):
                if skip >= len(block):
                    skip -= len(block)
                    continue
                block, skip = block[skip:], 0
                f.write(block)
                up["size"] += len(block)
        total = m.group(3) if m else str(up["size"])  # no Content-Range: all in one request
        if total == "*":
            # An open end ("bytes 0-*/*") is how a streamed single-request upload
            # ends (the Node.js client's form); a chunk with a closed end leaves
            # the upload open.
            done = m.group(2) == "*"
        else:
            if up["size"] > int(total):
                return err(400, "The upload holds more than the %s bytes announced" % total,
                           "invalid")
            done = up["size"] == int(total)
        if not done:
            h = {"X-GUploader-UploadID": uid}
            if up["size"]:
                h["Range"] = "bytes=0-%d" % (up["size"] - 1)
            # 308 "Resume Incomplete"; a client that cannot take a 308 (it means
            # a redirect elsewhere) asks for a 200 that carries the status.
            if (self.headers.get("X-GUploader-No-308") or "").lower() == "yes":
                h["X-Http-Status-Code-Override"] = "308"
                return Reply(200, b"", h)
            return Reply(308, b"", h)
        with LOCK:
            UPLOADS.pop(uid, None)
        md5 = hashlib.md5()
        with open(up["path"], "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                md5.update(block)
        obj = store_object(up["bucket"], up["name"], up["path"], up["size"], md5.digest(),
                           up.get("contentType"), metadata=up.get("metadata"))
        if obj is None:
            return err(404, "The specified bucket does not exist.", "notFound")
        with LOCK:
            return json_reply(200, object_resource(up["bucket"], obj, want_hashes,
                                                   base_url(self.headers)))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


def main():
    global DATA_DIR, LATENCY
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--latency-ms", type=float, default=0)
    args = parser.parse_args()
    DATA_DIR = args.data
    LATENCY = args.latency_ms / 1000
    os.makedirs(DATA_DIR, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Server(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()

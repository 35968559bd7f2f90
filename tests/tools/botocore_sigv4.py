#!/usr/bin/env python3
"""Signs a table of S3 requests with botocore's S3SigV4Auth, for comparison
with our own signer.

Input (JSON file named by argv[1]): {"access_key", "secret_key", "token",
"region", "time" ("YYYYMMDDTHHMMSSZ"), "cases": [{"method", "scheme",
"host", "bucket", "key", "params": [[name, value], ...], "headers":
[[name, value], ...], "body", "unsigned"}]}. Keys, parameters and bodies are
plain text; botocore encodes them itself, as its S3 client does.

Output (stdout, JSON): [{"path", "authorization", "content_sha256"}] in
case order.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    when = datetime.datetime.strptime(spec["time"], "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda *a, **k: when
    creds = Credentials(spec["access_key"], spec["secret_key"], spec.get("token") or None)
    out = []
    for case in spec["cases"]:
        path = "/" + case["bucket"]
        if case["key"]:
            # The S3 client's encoding of a {Key+} label.
            path += "/" + percent_encode(case["key"], safe="/~")
        url = f'{case["scheme"]}://{case["host"]}{path}'
        req = AWSRequest(
            method=case["method"],
            url=url,
            data=case["body"].encode("utf-8"),
            headers=dict(case["headers"]),
            params=[tuple(p) for p in case["params"]],
        )
        req.context["client_config"] = Config(
            s3={"payload_signing_enabled": not case["unsigned"]})
        botocore.auth.S3SigV4Auth(creds, "s3", spec["region"]).add_auth(req)
        out.append({
            "path": path,
            "authorization": req.headers["Authorization"],
            "content_sha256": req.headers["X-Amz-Content-SHA256"],
        })
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

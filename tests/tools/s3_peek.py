#!/usr/bin/env python3
"""Looks at (or writes to) an S3 server with boto3, for tests that check
what our backend did with a client of another make.

  s3_peek.py ENDPOINT lifecycle BUCKET      the lifecycle rules, as JSON
  s3_peek.py ENDPOINT uploads BUCKET        the number of open multipart uploads
  s3_peek.py ENDPOINT get BUCKET KEY FILE   downloads KEY into FILE
  s3_peek.py ENDPOINT put BUCKET KEY FILE   uploads FILE as KEY
  s3_peek.py ENDPOINT list BUCKET PREFIX    keys under PREFIX, one a line
  s3_peek.py ENDPOINT parts BUCKET KEY      the object's part count (1 when not multipart)
"""
import json
import sys

import boto3

endpoint, cmd, *args = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1")
if cmd == "lifecycle":
    print(json.dumps(s3.get_bucket_lifecycle_configuration(Bucket=args[0])["Rules"]))
elif cmd == "uploads":
    print(len(s3.list_multipart_uploads(Bucket=args[0]).get("Uploads", [])))
elif cmd == "get":
    s3.download_file(args[0], args[1], args[2])
elif cmd == "put":
    s3.upload_file(args[2], args[0], args[1])
elif cmd == "list":
    for page in s3.get_paginator("list_objects").paginate(Bucket=args[0], Prefix=args[1]):
        for o in page.get("Contents", []):
            print(o["Key"])
elif cmd == "parts":
    head = s3.head_object(Bucket=args[0], Key=args[1], PartNumber=1)
    # The RADOS Gateway tells no PartsCount; the tag of a multipart object
    # ends in "-N" with N its parts.
    tag = head["ETag"].strip('"')
    print(head.get("PartsCount", tag.rsplit("-", 1)[1] if "-" in tag else 1))
else:
    sys.exit("unknown command " + cmd)

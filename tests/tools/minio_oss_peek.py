#!/usr/bin/env python3
"""Looks at, or sets up, a bucket of an S3 server with boto3, for the MinIO
and OSS store tests.

  minio_oss_peek.py ENDPOINT content-type BUCKET KEY    the object's Content-Type
  minio_oss_peek.py ENDPOINT deny-delete BUCKET KEY...  a bucket policy that refuses
                                                        DeleteObject on those keys
"""
import json
import sys

import boto3

endpoint, cmd, bucket, *args = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1")
if cmd == "content-type":
    print(s3.head_object(Bucket=bucket, Key=args[0])["ContentType"])
elif cmd == "deny-delete":
    s3.put_bucket_policy(Bucket=bucket, Policy=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{
            "Effect": "Deny",
            "Principal": "*",
            "Action": "s3:DeleteObject",
            "Resource": ["arn:aws:s3:::%s/%s" % (bucket, k) for k in args],
        }],
    }))
else:
    sys.exit("unknown command " + cmd)

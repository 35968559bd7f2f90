#!/usr/bin/env python3
"""Makes an IAM user allowed everything on S3 in a moto server that checks
signatures (started with INITIAL_NO_AUTH_ACTION_COUNT=3: exactly these three
requests go through unchecked), and prints its key id and secret."""
import json
import sys

import boto3

endpoint = sys.argv[1]
iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                   aws_access_key_id="setup", aws_secret_access_key="setup")
iam.create_user(UserName="vesk")
iam.put_user_policy(UserName="vesk", PolicyName="s3", PolicyDocument=json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
}))
key = iam.create_access_key(UserName="vesk")["AccessKey"]
print(key["AccessKeyId"], key["SecretAccessKey"])

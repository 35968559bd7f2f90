#!/usr/bin/env python3
"""moto's S3 server for the tests, on loopback.

Same as `moto_server -H 127.0.0.1 -p PORT`, except that every request that
is not signed with AWS Signature V4 goes to the S3 backend (but for unsigned
STS form posts): plain moto
guesses the service from the Authorization header and mistakes some other
signatures (OSS's, when the signature happens to hold four "/") for a SigV4
credential scope.

Set INITIAL_NO_AUTH_ACTION_COUNT in the environment to make moto check
signatures after that many requests.
"""
import argparse
import signal
import sys

from werkzeug.serving import run_simple

from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app


class S3FirstDispatcher(DomainDispatcherApplication):
    def infer_service_region_host(self, environ, path):
        auth = environ.get("HTTP_AUTHORIZATION", "")
        if not auth.startswith("AWS4-HMAC-SHA256"):
            # Unsigned form posts are STS calls (AssumeRoleWithWebIdentity);
            # S3 has no such request.
            form = environ.get("CONTENT_TYPE", "").startswith("application/x-www-form-urlencoded")
            if environ.get("REQUEST_METHOD") == "POST" and form:
                return super().infer_service_region_host(environ, path)
            return "s3.us-east-1.amazonaws.com"
        return super().infer_service_region_host(environ, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    app = S3FirstDispatcher(create_backend_app)
    run_simple("127.0.0.1", args.port, app, threaded=True)


if __name__ == "__main__":
    main()

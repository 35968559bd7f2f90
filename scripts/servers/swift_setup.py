# Writes the configuration and the rings of a one-node Swift cluster on
# loopback into DIR, in one interpreter (swift-ring-builder would need a
# process per step, several seconds in all). Run with Debian's
# /usr/bin/python3, which has the swift module.
#
# Usage: swift_setup.py DIR PROXY_PORT ACCOUNT_PORT CONTAINER_PORT OBJECT_PORT MEMCACHED_PORT
import os
import pwd
import sys

from swift.common.ring import RingBuilder

work, proxy, account, container, obj, memcached = sys.argv[1], *map(int, sys.argv[2:7])
devices = os.path.join(work, "srv")
os.makedirs(os.path.join(devices, "d1"), exist_ok=True)

for name, port in (("account", account), ("container", container), ("object", obj)):
    builder = RingBuilder(6, 1, 1)
    builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": port,
                     "device": "d1", "weight": 100})
    builder.rebalance()
    builder.get_ring().save(os.path.join(work, name + ".ring.gz"))

# One process per server (workers = 0) so that its pid is the one started,
# run as whoever starts it;
# warnings and errors go to the server's standard error (started with -v).
common = f"""[DEFAULT]
bind_ip = 127.0.0.1
workers = 0
user = {pwd.getpwuid(os.getuid()).pw_name}
swift_dir = {work}
devices = {devices}
mount_check = false
log_level = WARNING
"""

for name, port in (("account", account), ("container", container), ("object", obj)):
    with open(os.path.join(work, name + "-server.conf"), "w") as f:
        f.write(common + f"bind_port = {port}\n\n"
                f"[pipeline:main]\npipeline = {name}-server\n\n"
                f"[app:{name}-server]\nuse = egg:swift#{name}\n")

with open(os.path.join(work, "proxy-server.conf"), "w") as f:
    f.write(common + f"""bind_port = {proxy}

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk tempauth copy slo dlo versioned_writes proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin

# Tokens live in memcached. Its defaults (0.3 s to connect, and ten errors
# putting the server aside for a minute) turn a busy test machine into
# "authentication failed" answers for every request that follows.
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:{memcached}
connect_timeout = 5
pool_timeout = 10
io_timeout = 10
error_suppression_interval = 0

# By default segments after the tenth are served at one a second, and a
# manifest's segments are checked two at a time.
[filter:slo]
use = egg:swift#slo
rate_limit_segments_per_sec = 0
concurrency = 16

[filter:dlo]
use = egg:swift#dlo
rate_limit_segments_per_sec = 0

[filter:bulk]
use = egg:swift#bulk

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:copy]
use = egg:swift#copy

[filter:versioned_writes]
use = egg:swift#versioned_writes
""")

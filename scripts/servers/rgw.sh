# Ceph's RADOS Gateway, a real S3 implementation, for the S3-family tests
# (sourced by scripts/test.sh): a one-node cluster (one monitor, one OSD on
# BlueStore in a sparse file, the gateway), every file under
# $VESK_TEST_WORK/rgw, every daemon on 127.0.0.1, run as the current user
# without systemd.
#
#   VESK_TEST_RGW_ENDPOINT  the gateway (http://127.0.0.1:PORT), path style
#   VESK_TEST_RGW_KEY       access key of its S3 user
#   VESK_TEST_RGW_SECRET    its secret key
#   VESK_TEST_RGW_CONF      the cluster's ceph.conf, for radosgw-admin (the
#                           life-span test runs lifecycle processing with it)
# Tests skip with a message when the variables are missing.
#
# RGW_OBJECTSTORE=memstore keeps the OSD's data in memory instead: a second
# faster to start, but its memory grows with everything written.

# rgw_free_ports N: N consecutive free loopback ports, the first printed.
rgw_free_ports() {
  local n=$1 first p ok
  for _ in $(seq 1 50); do
    first=$(free_port) || return 1
    ok=1
    for ((p = first; p < first + n; p++)); do
      if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then ok=0; break; fi
    done
    if ((ok && first + n <= 30000)); then
      echo "$first"
      return 0
    fi
  done
  return 1
}

# rgw_s3_answers ENDPOINT KEY SECRET: true when a signed ListBuckets succeeds.
rgw_s3_answers() {
  # The hash of the empty body: curl signs without this header otherwise,
  # and RGW asks for it.
  curl -sf -o /dev/null --max-time 2 --aws-sigv4 "aws:amz:us-east-1:s3" --user "$2:$3" \
    -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
    "$1/"
}

start_rgw() {
  local bin
  for bin in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool uuidgen; do
    if ! command -v "$bin" >/dev/null; then
      echo "rgw: $bin is missing (install ceph-mon ceph-osd radosgw ceph-common uuid-runtime);" \
        "the RGW tests will be skipped" >&2
      return 0
    fi
  done
  local dir=$VESK_TEST_WORK/rgw t0=$SECONDS
  local store=${RGW_OBJECTSTORE:-bluestore}
  mkdir -p "$dir"/{mon,osd/0,run,log}
  local mon_port rgw_port osd_ports
  mon_port=$(free_port) || return 0
  rgw_port=$(free_port) || return 0
  while [ "$rgw_port" = "$mon_port" ]; do rgw_port=$(free_port); done
  # The OSD binds its messengers (public, cluster, two heartbeats) in this
  # range rather than in Ceph's default 6800-7300.
  osd_ports=$(rgw_free_ports 8) || return 0
  local fsid key secret u1 u2
  fsid=$(uuidgen)
  u1=$(uuidgen) u2=$(uuidgen)
  u1=${u1//-/} u2=${u2//-/}
  key=VESKRGW${u1:0:13}
  key=${key^^}
  secret=$u2${u1:13:8}

  local osd_store
  if [ "$store" = memstore ]; then
    osd_store="osd objectstore = memstore"
  else
    # A sparse file: only what is written takes disk; the caches are kept
    # small so that the OSD stays near 400 MB.
    osd_store="osd objectstore = bluestore
bluestore block path = $dir/osd/\$id/block.file
bluestore block create = true
bluestore block size = 8589934592
bluestore block db create = false
bluestore block wal create = false
bluestore cache autotune = false
bluestore cache size = 134217728
osd memory target = 536870912
# RocksDB's memtables: 4 x 256 MB by default.
bluestore rocksdb options = compression=kNoCompression,max_write_buffer_number=2,min_write_buffer_number_to_merge=1,recycle_log_file_num=2,write_buffer_size=33554432,writable_file_max_buffer_size=0,compaction_readahead_size=2097152,max_background_compactions=2,max_total_wal_size=268435456"
  fi
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
ms bind port min = $osd_ports
ms bind port max = $((osd_ports + 7))
auth cluster required = none
auth service required = none
auth client required = none
# Every osdmap change (the OSD's boot, each pool the gateway makes) waits
# for the next proposal: 1 s by default.
paxos propose interval = 0.05
paxos min wait = 0.01
mon data avail warn = 2
mon data avail crit = 1
mon allow pool delete = true
mon warn on pool no redundancy = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
# Stopped together with the monitor: no waiting 5 s to tell it goodbye.
osd mon shutdown timeout = 0.2
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
mon data = $dir/mon/\$name
osd data = $dir/osd/\$id
$osd_store

[client.rgw.a]
# Without TCP_NODELAY every answer whose headers and body go out in two
# writes waits for the client's delayed ACK: 40 ms per GET.
rgw frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
# radosgw asks the monitor for "secure" mode only, which "auth none" cannot
# offer: it would loop on get_initial_auth_request forever.
ms mon client mode = crc secure
rgw data = $dir/rgw
rgw enable usage log = false
# 512 request threads by default, each with its own buffers.
rgw thread pool size = 32
# Lifecycle processing runs only when a test asks for it (radosgw-admin lc
# process), never on the gateway's own schedule.
rgw enable lc threads = false
EOF
  export CEPH_CONF=$dir/ceph.conf

  if ! monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" \
      >"$dir/log/setup.log" 2>&1 ||
     ! ceph-mon --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/setup.log" 2>&1; then
    echo "rgw: monitor setup failed (see $dir/log/setup.log); the RGW tests will be skipped" >&2
    unset CEPH_CONF
    return 0
  fi
  ceph-mon -f -i a >"$dir/log/mon.out" 2>&1 &
  register_pid $!

  local uuid
  uuid=$(uuidgen)
  if ! timeout 60 ceph osd new "$uuid" >>"$dir/log/setup.log" 2>&1 ||
     ! ceph-osd -i 0 --mkfs --osd-uuid "$uuid" >>"$dir/log/setup.log" 2>&1; then
    echo "rgw: OSD setup failed (see $dir/log/setup.log); the RGW tests will be skipped" >&2
    unset CEPH_CONF
    return 0
  fi
  ceph-osd -f -i 0 >"$dir/log/osd.out" 2>&1 &
  register_pid $!
  local deadline=$((SECONDS + 120))
  until timeout 10 ceph osd dump 2>/dev/null | grep -q '^osd\.0 up'; do
    if ((SECONDS >= deadline)); then
      echo "rgw: osd.0 not up after 120s (see $dir/log); the RGW tests will be skipped" >&2
      unset CEPH_CONF
      return 0
    fi
    sleep 0.1
  done

  radosgw -f -n client.rgw.a >"$dir/log/rgw.out" 2>&1 &
  register_pid $!
  if ! timeout 60 radosgw-admin user create --uid=vesk --display-name=vesk \
      --access-key="$key" --secret-key="$secret" >>"$dir/log/setup.log" 2>&1; then
    echo "rgw: the S3 user could not be made (see $dir/log/setup.log); the RGW tests will be" \
      "skipped" >&2
    unset CEPH_CONF
    return 0
  fi
  local endpoint=http://127.0.0.1:$rgw_port
  deadline=$((SECONDS + 120))
  until rgw_s3_answers "$endpoint" "$key" "$secret"; do
    if ((SECONDS >= deadline)); then
      echo "rgw: the gateway does not answer after 120s (see $dir/log); the RGW tests will be" \
        "skipped" >&2
      unset CEPH_CONF
      return 0
    fi
    sleep 0.1
  done
  unset CEPH_CONF
  export VESK_TEST_RGW_ENDPOINT=$endpoint
  export VESK_TEST_RGW_KEY=$key
  export VESK_TEST_RGW_SECRET=$secret
  export VESK_TEST_RGW_CONF=$dir/ceph.conf
  echo "rgw: S3 on $endpoint ($store), answering after $((SECONDS - t0))s"
}

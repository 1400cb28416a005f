#!/bin/sh
# The substitute node beside a journey under Wine, started by the test program
# through Wine's start of Unix programs: it serves DIR/tree to the accounts of
# DIR/users on loopback, writes its output to DIR/node.out and ends when the
# test writes DIR/stop, or after 15 minutes should the test die first. (Wine's
# pipes have no Unix side a script could read to see the test end.)
# Usage: node.sh NODE_PROGRAM DIR PORT [ARG...]
node=$1 dir=$2 port=$3
shift 3
chmod 600 "$dir/users"
"$node" --port "$port" --tree "$dir/tree" --users "$dir/users" "$@" >"$dir/node.out" 2>&1 </dev/null &
pid=$!
i=0
while [ ! -e "$dir/stop" ] && [ $i -lt 4500 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.2
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -f "$dir/stop"
echo ended >"$dir/ended"

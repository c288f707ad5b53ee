#!/bin/sh
# The two programs as an administrator runs them: the server on a port of its
# own, fire-cli against it, and a clean stop on SIGTERM.
set -eu
server="$1"; cli="$2"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export FIRE_SECRET=0123456789ABCDEF0123456789ABCDEF
port=$(( 20000 + $$ % 20000 ))
"$server" --port "$port" --database "$work/demo.db" --file-store "store=$work/store" \
    > "$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 50); do
    "$cli" --port "$port" connect > "$work/connect.out" 2>&1 && break
    sleep 0.1
done
grep -qx connected "$work/connect.out"
"$cli" --port "$port" disconnect | grep -qx disconnected
# A file there and back in chunks; progress as plain lines, not a terminal.
head -c 300000 /dev/urandom > "$work/a.bin"
"$cli" --port "$port" file put store x/a.bin "$work/a.bin" --chunk 65536 > "$work/put.out"
tail -n 1 "$work/put.out" | grep -qx "stored store/x/a.bin"
"$cli" --port "$port" file get store x/a.bin "$work/b.bin" --chunk 100000 > "$work/get.out"
cmp "$work/a.bin" "$work/b.bin"
grep -q "^100% .* left$" "$work/get.out"
if "$cli" --port "$port" --secret WRONG connect 2>/dev/null; then
    echo "a wrong secret was accepted"; exit 1
fi
kill -TERM "$pid"
wait "$pid"
grep -q "stopping" "$work/server.log"
if grep -q "$FIRE_SECRET" "$work/server.log"; then
    echo "the server logged its secret"; exit 1
fi
echo ok

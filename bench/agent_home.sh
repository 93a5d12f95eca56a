# Sourced by the helper's benchmarks: a home folder whose runtime is Debian's
# Python, with the stand-in agent script, a saved relay and a private runtime
# folder. Sets $home; the caller sets $here and removes $home.
home=$(mktemp -d)
python="$home/.orlavisto/runtime/python"
mkdir -p "$python/lib" "$home/runtime"
chmod 700 "$home/runtime"
ln -s "$(realpath /usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0)" "$python/lib/libpython3.14.so.1.0"
ln -s /usr/lib/python3.11 "$python/lib/python3.11"
cp "$here/tests/fixtures/agent.py" "$home/.orlavisto/orlavisto.py"
printf '{"relay":"bench"}' > "$home/.orlavisto-agent.json"

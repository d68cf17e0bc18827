# Starts the services the real-time player tests need — a PulseAudio server
# whose only output is a null sink, a virtual X display and a JACK server on
# its dummy back-end — and stops them when the calling script exits, whether
# it passes or fails. Sourced by scripts/test.sh; the tests find the services
# through KILOSYNTH_TEST_PULSE_SERVER, KILOSYNTH_TEST_DISPLAY and
# KILOSYNTH_TEST_JACK_SERVER (the server's name, for JACK_DEFAULT_SERVER).

ks_services="$(mktemp -d /tmp/kilosynth-services-XXXXXX)"
ks_pulse_pid=""
ks_xvfb_pid=""
ks_jack_pid=""

ks_stop_services() {
  for pid in $ks_pulse_pid $ks_xvfb_pid $ks_jack_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $ks_pulse_pid $ks_xvfb_pid $ks_jack_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$ks_services"
}
trap 'ks_status=$?; ks_stop_services; exit $ks_status' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A private server: its own socket and runtime folder, no session bus, no
# sound card, nothing loaded but the protocol and the null sink. Audio goes
# over the socket, not shared memory: PulseAudio 16 aborts now and then on a
# shared block a client left behind (an assertion in memblock.c), and every
# later test then finds no server.
mkdir -p "$ks_services/runtime"
env -u DISPLAY HOME="$ks_services" XDG_RUNTIME_DIR="$ks_services/runtime" \
  XDG_CONFIG_HOME="$ks_services/config" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  --log-target=file:"$ks_services/pulse.log" \
  -L "module-native-protocol-unix socket=$ks_services/pulse auth-anonymous=1" \
  -L "module-null-sink sink_name=kilosynth_null rate=44100 format=s16le channels=2" \
  </dev/null >"$ks_services/pulse.out" 2>&1 &
ks_pulse_pid=$!

# Xvfb picks a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$ks_services/display" \
  </dev/null >"$ks_services/xvfb.log" 2>&1 &
ks_xvfb_pid=$!

# A JACK server of its own name, so that parallel runs don't share one: no
# sound card (the dummy back-end keeps time), no real-time scheduling, and
# synchronous, so that on a busy machine a late client holds its period up
# instead of dropping its audio from the graph.
ks_jack_name="kilosynth-test-$$"
JACK_NO_START_SERVER=1 jackd -n "$ks_jack_name" -r -S -d dummy -r 44100 -p 256 \
  </dev/null >"$ks_services/jack.log" 2>&1 &
ks_jack_pid=$!

ks_tries=0
until pactl --server="unix:$ks_services/pulse" info >/dev/null 2>&1 && [ -s "$ks_services/display" ] &&
  JACK_NO_START_SERVER=1 jack_wait -s "$ks_jack_name" -c 2>/dev/null | grep -q running; do
  ks_tries=$((ks_tries + 1))
  if [ "$ks_tries" -ge 300 ]; then
    echo "test services did not start:" >&2
    cat "$ks_services/pulse.out" "$ks_services/pulse.log" "$ks_services/xvfb.log" "$ks_services/jack.log" >&2 \
      2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
# The server's main thread takes in the clients' audio. At normal priority
# the CPU-load test's busy loops starve it and the gaps measured would be the
# server's; desktop sound servers move client audio on a real-time thread,
# and this puts the test server on the same footing.
chrt -r -p 20 "$ks_pulse_pid" >/dev/null 2>&1 || echo "test services: PulseAudio keeps normal priority" >&2
KILOSYNTH_TEST_PULSE_SERVER="unix:$ks_services/pulse"
KILOSYNTH_TEST_DISPLAY=":$(head -n 1 "$ks_services/display")"
KILOSYNTH_TEST_JACK_SERVER="$ks_jack_name"
export KILOSYNTH_TEST_PULSE_SERVER KILOSYNTH_TEST_DISPLAY KILOSYNTH_TEST_JACK_SERVER
echo "test services: PulseAudio at $KILOSYNTH_TEST_PULSE_SERVER, Xvfb on $KILOSYNTH_TEST_DISPLAY," \
  "JACK server $KILOSYNTH_TEST_JACK_SERVER"

# The roads of a key pushed to the other device (sourced by scripts/tour).
# Each device runs with its push channel to ferrovane-server: B waits on
# it, A pushes its key to B, and the server delivers it to B's channel,
# where it arrives as a remote notification.

# pushed_transfer SENDER-ROAD [FLAG...]: B runs until a push reaches it; A
# sends by SENDER-ROAD, pushing the key to B; the key server delivers the
# push; B takes the offer and receives. The key is end-to-end encrypted,
# its secret sealed to B in the push: checked from outside, the server's
# data folder holds neither the file's leading 32-byte marker nor its name.
pushed_transfer() {
  local road_name=$1 file="$HOME_A/Documents/pushed ${road}.txt" pushes
  local marker="push-marker:7c3e19a5b2d8f0461e9!"
  shift
  pushes=$(server_log_count "POST key/push/ 200 ")
  make_file "$file" 5000
  { printf '%s' "$marker"; cat "$file"; } >"$file.marked" && mv "$file.marked" "$file"
  device_b receiver --drive offer
  wait_line receiver "waiting for a push" 120 >/dev/null || { expect_ended receiver; return 1; }
  device_a sender --drive "$road_name" "$@" "$NAME_B" "$(basename "$file")"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  if ! wait_line sender "pushed to: " >/dev/null; then
    expect_ended sender
    fail "the sender pushed no key"
    return
  fi
  expect_pair_ended receiver sender
  [ "$(server_log_count "POST key/push/ 200 ")" -gt "$pushes" ] || fail "the key server delivered no push"
  same_files "$HOME_A/Documents" "$(basename "$file")" "$HOME_B/Documents" "$(received_names receiver)" || return
  if grep -rqaF -e "$marker" -e "$(basename "$file")" "$work/server"; then
    fail "the server's data folder holds the pushed file's content or its name"
  fi
}

# Before the two devices have met: B, running, is found nearby on A's send
# screen, and the key is pushed to it from there.
road_nearby_push() { pushed_transfer push-from-device-list --nearby; }

# A device both have exchanged files with: from the send-key screen...
road_push_send_key() { pushed_transfer push-from-send-key; }

# ...and from the send screen's own device list.
road_push_device_list() { pushed_transfer push-from-device-list; }

# A pushes a key to B, whose owner taps Ignore on the offer: nothing is
# received (B never asks the file server for the key's files), and A's key
# still waits for a receiver until A's owner leaves.
road_push_ignored() {
  local file="$HOME_A/Documents/pushed ignored.txt" receives
  make_file "$file" 5000
  receives=$(server_log_count "POST recv ")
  device_b receiver --drive offer --ignore
  wait_line receiver "waiting for a push" 120 >/dev/null || { expect_ended receiver; return 1; }
  device_a sender --drive push-from-send-key "$NAME_B" "$(basename "$file")"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  wait_line sender "pushed to: " >/dev/null || { expect_ended sender; fail "the sender pushed no key"; return; }
  expect_ended receiver
  [ "$(server_log_count "POST recv ")" -eq "$receives" ] || fail "B asked for the files of the ignored key"
  [ ! -e "$HOME_B/Documents/$(basename "$file")" ] || fail "the ignored key's file reached B"
  kill -0 "${device_pids[sender]}" 2>/dev/null || fail "A stopped waiting with its key"
  kill "${device_pids[sender]}" 2>/dev/null
  device_wait sender || true
}

# The command pushes to the application: B (ferrovane-ui) waits on its push
# channel; the command, a device with a home of its own, sends with --to B
# (by B's id),
# the key's secret sealed to the key B registered; B takes the offer and
# receives the file whole. The server's data folder holds neither the
# file's 32-byte marker nor its name.
road_command_push() {
  local name="pushed by the command.txt" marker="cmd-push-marker:5a1e0c97d4b3f28!"
  local dir="$work/command-push" cmd_home="$work/homes/command" logs="$out/logs/$road" status=0
  mkdir -p "$dir" "$cmd_home" "$logs"
  chmod 700 "$cmd_home"
  { printf '%s' "$marker"; head -c 3000 /dev/urandom; } >"$dir/$name"
  device_b receiver --drive offer
  wait_line receiver "waiting for a push" 120 >/dev/null || { expect_ended receiver; return 1; }
  # Named by its id: the command is no device nearby of the tour's network.
  local b_id
  # B's id is in the server's answer to its registration, in this road's
  # log or in that of the road that first ran B's home (newest first).
  b_id=$(ls -t "$out"/logs/*/receiver.log | xargs awk -v create="${KEYSERVER%/}/device/create" '
      index($0, "request [") == 1 { asked = index($0, create) > 0; next }
      asked && /^response => \{"device_id":"[0-9a-f]+"/ { split($0, part, "\""); print part[4]; exit }' )
  [ -n "$b_id" ] || { fail "B's log names no device id"; return; }
  timeout --signal=INT 200 "$ferrovane_cmd" send --home "$cmd_home" --server "$KEYSERVER" --to "$b_id" \
    "$dir/$name" >"$logs/command.out" 2>"$logs/command.log" &
  local command_pid=$!
  expect_ended receiver
  wait "$command_pid" || status=$?
  [ "$status" -eq 0 ] || { fail "the command's send ended with exit $status: $(tail -1 "$logs/command.log")"; return; }
  grep -q "^pushed to: " "$logs/command.out" || { fail "the command pushed no key"; return; }
  grep -q "^link: .*#" "$logs/command.out" || { fail "the command's key is not encrypted"; return; }
  same_files "$dir" "$name" "$HOME_B/Documents" "$(received_names receiver)" || return
  if grep -rqaF -e "$marker" -e "$name" "$work/server"; then
    fail "the server's data folder holds the pushed file's content or its name"
  fi
}

# B's key is not the one A pinned for it (A's pins are changed to another
# key): A's push from the device list pushes nothing and shows both
# fingerprints, B's as B shows it; Accept pins B's key and pushes, and B
# receives.
road_push_key_changed() {
  local pins="$HOME_A/Library/pinned-device-keys.json" pushes
  [ -f "$pins" ] || { fail "A has pinned no device key yet (the push roads come first)"; return; }
  # Every pin of A's set to another key, 32 bytes of 0x07 in b64u.
  python3 - "$pins" <<'PY'
import json, sys
path = sys.argv[1]
pins = json.load(open(path))
json.dump({name: "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc" for name in pins}, open(path, "w"))
PY
  local b_fingerprint
  b_fingerprint=$("$ferrovane_cmd" fingerprint --home "$HOME_B" | sed -n 's/^this device.s fingerprint: //p')
  [ -n "$b_fingerprint" ] || { fail "B's fingerprint could not be read"; return; }
  pushes=$(server_log_count "POST key/push/ 200 ")
  pushed_transfer push-from-device-list --accept-new-key || return
  grep -qF "The key it has now: $b_fingerprint" "$out/logs/$road/sender.out" ||
    { fail "the alert did not show B's fingerprint ($b_fingerprint)"; return; }
  grep -qF "The key it had: " "$out/logs/$road/sender.out" || { fail "the alert did not show the pinned key's"; return; }
  [ "$(server_log_count "POST key/push/ 200 ")" -eq $((pushes + 1)) ] || fail "not exactly one push, after Accept"
}

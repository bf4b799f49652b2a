# The roads of a key pushed to the other device (sourced by scripts/tour).
# The tour plays the push service: it reads what the key server pushed to a
# device's token and hands that payload to the device, which takes it as a
# remote notification.

# push_payload TOKEN KEY FILE: waits (at most 60 s) until the key server has
# pushed KEY to the device holding TOKEN, then writes the payload to FILE
# whole (the device waits for the file to appear).
push_payload() {
  local deadline=$((SECONDS + 60)) payload
  while [ $SECONDS -lt $deadline ]; do
    payload=$(curl -sf --max-time 10 "${KEYSERVER_ROOT}test/pushes/$1" || true)
    if [[ "$payload" == *"\"akey\":\"$2\""* ]]; then
      printf '%s\n' "$payload" >"$3.part" && mv "$3.part" "$3"
      return 0
    fi
    sleep 0.2
  done
  fail "the key server pushed no key $2 to the device"
}

# pushed_transfer SENDER-ROAD [FLAG...]: B runs until a push reaches it; A
# sends by SENDER-ROAD, pushing the key to B; the tour carries the push;
# B takes the offer and receives.
pushed_transfer() {
  local road_name=$1 file="$HOME_A/Documents/pushed ${road}.txt" payload="$work/$road.payload"
  shift
  make_file "$file" 5000
  device_b receiver --drive offer "$payload"
  wait_line receiver "waiting for a push" 120 >/dev/null || { expect_ended receiver; return 1; }
  device_a sender --drive "$road_name" "$@" "$NAME_B" "$(basename "$file")"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  if ! wait_line sender "pushed to: " >/dev/null; then
    expect_ended sender
    fail "the sender pushed no key"
    return
  fi
  push_payload "$TOKEN_B" "$key" "$payload" || return
  expect_pair_ended receiver sender
  same_files "$HOME_A/Documents" "$(basename "$file")" "$HOME_B/Documents" "$(received_names receiver)"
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
  local file="$HOME_A/Documents/pushed ignored.txt" payload="$work/$road.payload"
  make_file "$file" 5000
  device_b receiver --drive offer "$payload" --ignore
  wait_line receiver "waiting for a push" 120 >/dev/null || { expect_ended receiver; return 1; }
  device_a sender --drive push-from-send-key "$NAME_B" "$(basename "$file")"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  wait_line sender "pushed to: " >/dev/null || { expect_ended sender; fail "the sender pushed no key"; return; }
  push_payload "$TOKEN_B" "$key" "$payload" || return
  expect_ended receiver
  ! grep -q "^POST recv [0-9]* key=$key " "$out/logs/standins.log" || fail "B asked for the files of the ignored key"
  [ ! -e "$HOME_B/Documents/$(basename "$file")" ] || fail "the ignored key's file reached B"
  kill -0 "${device_pids[sender]}" 2>/dev/null || fail "A stopped waiting with its key"
  kill "${device_pids[sender]}" 2>/dev/null
  device_wait sender || true
}

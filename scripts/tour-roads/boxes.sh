# The roads of the three history boxes (sourced by scripts/tour), on what
# the transfer roads left: B's received files, A's sent items and the key A
# parked on the server.

# sent_rows NAME: how many finished sends to devices of a file NAME A's
# history holds, read from its database as it lies on disk.
sent_rows() {
  sqlite3 "$HOME_A/Library/DB/history.db" \
    "SELECT COUNT(*) FROM HISTORY WHERE TRANSFER_MODE = 'SEND_TO_DEVICES' AND FILE_NAME = '$1'"
}

# B previews the notes, deletes the photo data (file and row), and sends the
# parked file again from its row: a send screen holding it, and A receives
# it by that screen's key.
road_received_box() {
  device_b box --drive received-box notes.txt photo.raw parked.txt --to-receiver
  local key
  key=$(wait_line box "key: ") || { expect_ended box; fail "the send screen showed no key"; return; }
  device_a receiver --drive receive "$key"
  expect_pair_ended receiver box
  [ ! -e "$HOME_B/Documents/photo.raw" ] || fail "the deleted file is still in B's documents"
  [ -e "$HOME_B/Documents/notes.txt" ] || fail "a file that was not deleted is gone"
  same_files "$HOME_B/Documents" "parked.txt" "$HOME_A/Documents" "$(received_names receiver)"
}

# A deletes the photos' send from its history and sends the first send's
# files again with Send again: B receives them by the new key.
road_sent_box() {
  local photos
  photos=$(sent_rows IMG_0001.PNG)
  [ "${photos:-0}" -gt 0 ] || { fail "A's history holds no send of IMG_0001.PNG to delete"; return; }
  device_a box --drive sent-box IMG_0001.PNG notes.txt --to-receiver
  local key
  key=$(wait_line box "key: ") || { expect_ended box; fail "the send screen showed no key"; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver box
  same_files "$HOME_A/Documents" "$(printf 'notes.txt\nphoto.raw')" "$HOME_B/Documents" "$(received_names receiver)"
  [ "$(sent_rows IMG_0001.PNG)" -eq 0 ] || fail "the deleted send of IMG_0001.PNG is still in A's history"
  [ "$(sent_rows notes.txt)" -gt 0 ] || fail "the send of notes.txt left A's history too"
  grep -l '^screen SendTo' "$out/screens/sent-box/box/"*.txt 2>/dev/null | xargs -r grep -lF 'notes.txt' | grep -q . ||
    fail "no saved send screen holds notes.txt"
}

# A opens the send-key screen of its parked key, copies the key, shares its
# link by mail, then deletes the key; the key server no longer knows it.
road_server_box() {
  local key=${PARKED_FILE_KEY:-}
  [ -n "$key" ] || { fail "no key parked by the park road (take it first)"; return; }
  curl -sf --max-time 10 "${KEYSERVER_ROOT}r/$key" >/dev/null || { fail "the key server did not know the key $key"; return; }
  device_a box "${SHARE_ACCOUNTS[@]}" --drive server-box parked.txt
  expect_ended box
  [ "$(lines box "clipboard: ")" = "$key" ] || fail "Copy did not put the key $key on the clipboard"
  local mail
  mail=$(lines box "outbox: mail ")
  if [ -z "$mail" ]; then
    fail "Share sent no mail"
  else
    addressed mail "$mail"
    local link
    link=$(short_link "${KEYSERVER_ROOT}r/$key")
    [ -n "$link" ] || link="${KEYSERVER_ROOT}r/$key"
    outbox_text "$mail" | grep -qF -- "$link" || fail "the shared mail does not hold the key's link $link"
  fi
  if curl -sf --max-time 10 "${KEYSERVER_ROOT}r/$key" >/dev/null; then
    fail "the key server still knows the deleted key $key"
  fi
}

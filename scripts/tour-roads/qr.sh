# The road of the key's QR code (sourced by scripts/tour): A shows the code,
# a picture is taken of it, and B's camera, showing that picture, scans it
# and receives the files.

road_qr_scan() {
  local picture="$work/qr-code.png"
  make_file "$HOME_A/Documents/scanned.bin" 40000
  device_a sender --drive qr-code "$picture" scanned.bin
  wait_line sender "qr picture: " >/dev/null || { expect_ended sender; fail "the sender showed no QR code"; return; }
  device_b receiver --camera "$picture" --drive scan
  expect_pair_ended receiver sender
  same_files "$HOME_A/Documents" "scanned.bin" "$HOME_B/Documents" "$(received_names receiver)"
  # The scanner closes on the frame it read: that frame is on its saved screen.
  saved_screen qr-scan receiver '*-ZXingScanner*.txt' | grep -q 'camera preview [0-9]*x[0-9]*' ||
    fail "no saved scanner screen shows the camera's picture"
  [ -n "$(ls "$out/screens/qr-scan/receiver/"*-ZXingScanner*.png 2>/dev/null)" ] ||
    fail "the scanner screen was not drawn"
}

# A parks a file; the upload's result shows the key's QR code, a picture is
# taken of it, and B's camera scans it later and receives the file.
road_qr_parked() {
  local picture="$work/qr-parked.png"
  make_file "$HOME_A/Documents/parked scanned.bin" 30000
  device_a sender --drive qr-code-parked "$picture" "parked scanned.bin"
  expect_ended sender || return
  [ -s "$picture" ] || { fail "no picture of the parked key's QR code"; return; }
  device_b receiver --camera "$picture" --drive scan
  expect_ended receiver
  same_files "$HOME_A/Documents" "parked scanned.bin" "$HOME_B/Documents" "$(received_names receiver)"
}

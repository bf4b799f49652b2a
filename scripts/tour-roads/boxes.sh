# The roads of the three history boxes (sourced by scripts/tour), on what
# the transfer roads left: B's received files, A's sent items and the key A
# parked on the server.

# B previews the notes, deletes the photo data (file and row), and sends the
# parked file again, which is to end on a send screen holding it.
road_received_box() {
  device_b box --drive received-box notes.txt photo.raw parked.txt
  expect_ended box
  [ ! -e "$HOME_B/Documents/photo.raw" ] || fail "the deleted file is still in B's documents"
  [ -e "$HOME_B/Documents/notes.txt" ] || fail "a file that was not deleted is gone"
}

# A deletes the photos' send from its history and sends the first send's
# files again.
road_sent_box() {
  device_a box --drive sent-box IMG_0001.PNG notes.txt
  expect_ended box
}

# A opens the send-key screen of its parked key, then deletes the key; the
# key server no longer knows it.
road_server_box() {
  device_a box --drive server-box parked.txt
  expect_ended box
}

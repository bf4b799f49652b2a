#pragma once
// The default road of the sessionless graph requests that the settings
// fetch and the install ping send (social/base/PZSessionlessRequest.h): a
// request connection of its own, started on the main queue.
//
// It is installed when the library starts and again, idempotently, where
// the session and the URL connection start, so that every program that
// uses them has it whatever its linker keeps.

namespace fv {

// Installs the request connection's road as the default. Safe from any
// thread; later calls do nothing.
void installSessionlessRequestConnection();

}  // namespace fv

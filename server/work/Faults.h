#pragma once
// A fault of the server's own code: an exception that escaped a worker's job
// or a turn of the loop, which no code was written to expect (failures the
// code expects are Results). The server logs it and goes on serving the
// others, since one request's fault must not end every transfer; it is
// counted so that it does not pass unseen: /metrics shows the count
// (ferrovane_faults_total) and the server's tests fail when it moved.

#include <cstdint>
#include <string_view>

namespace fvserver {

// Logs "ferrovane-server: fault in <where>: <what>" and counts it. Any
// thread.
void noteFault(std::string_view where, std::string_view what);
// The faults noted in this process so far. Any thread.
uint64_t faultsNoted();

}  // namespace fvserver

#pragma once
// The call stack of the calling thread as return addresses (cheap: no
// symbols are looked up), and those addresses turned into the platform's
// listing lines when someone wants to read them. Exception keeps a stack
// made here; uncaught-exception reports read it.
//
// Easy to get wrong: only functions the executable exports have names at
// run time (executables that want readable stacks link with exported
// symbols); other frames show their image and the offset into it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The return addresses of the calling thread's stack, innermost first: the
// first is inside captureCallStack itself, the second in its caller. At
// most `maxFrames`.
std::vector<void*> captureCallStack(std::size_t maxFrames = 128);

// One line per address: "index image address symbol + offset", the index
// and image padded to columns, the address as 0x and 16 hex digits.
std::vector<std::string> callStackLines(std::span<void* const> addresses);

// A demangled function name as a stack line shows it: without return type,
// parameter list and trailing qualifiers, and without white space ("void
// fv::run<int>(int) const" gives "fv::run<int>", "(anonymous namespace)"
// becomes "(anonymous_namespace)").
std::string callStackSymbolName(std::string_view demangled);

}  // namespace platform

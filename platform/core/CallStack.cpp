#include "platform/core/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace platform {

namespace {

// Characters an operator's name is made of after the word "operator".
bool isOperatorCharacter(char c) {
  return std::string_view("<>=!+-*/%^&|~,[]").find(c) != std::string_view::npos;
}

// Where the text after "operator" at `at` ends: its symbols, "()", or the
// blank before a named operator ("operator new", a conversion).
std::size_t skipOperatorName(std::string_view name, std::size_t at) {
  if (name.substr(at).starts_with("()")) return at + 2;
  if (at < name.size() && name[at] == ' ') return at + 1;
  while (at < name.size() && isOperatorCharacter(name[at])) ++at;
  // "operator<< <int>": the blank before a template's arguments.
  if (name.substr(at).starts_with(" <")) ++at;
  return at;
}

std::string_view stripTrailingQualifiers(std::string_view name) {
  for (bool changed = true; changed;) {
    changed = false;
    // The optimiser's copies of a function: "f() [clone .cold]".
    if (name.ends_with("]")) {
      const auto clone = name.rfind(" [clone ");
      if (clone != std::string_view::npos) {
        name = name.substr(0, clone);
        changed = true;
      }
    }
    for (std::string_view suffix : {" const", " volatile", " &&", " &", "&&", "&"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        changed = true;
      }
    }
  }
  return name;
}

std::string_view stripParameterList(std::string_view name) {
  if (!name.ends_with(')')) return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      return name.substr(0, i);
    }
  }
  return name;
}

// The text after the last blank outside brackets: drops a return type.
std::string_view stripReturnType(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i).starts_with("operator") && (i == 0 || name[i - 1] == ':' || name[i - 1] == ' ')) {
      i = skipOperatorName(name, i + 8);
      continue;
    }
    const char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
    ++i;
  }
  return name.substr(start);
}

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(symbol);
}

std::string imageName(const char* path) {
  if (!path || !*path) return "???";
  std::string_view p(path);
  const auto slash = p.rfind('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

}  // namespace

// The unwinder directly rather than backtrace(3): a sanitizer's interceptor
// of backtrace(3) would add its own frame at the top.
[[gnu::noinline]] std::vector<void*> captureCallStack(std::size_t maxFrames) {
  struct Walk {
    std::vector<void*> frames;
    std::size_t limit;
  } walk{{}, maxFrames};
  walk.frames.reserve(maxFrames);
  ::_Unwind_Backtrace(
      [](struct _Unwind_Context* context, void* argument) -> _Unwind_Reason_Code {
        auto& w = *static_cast<Walk*>(argument);
        if (w.frames.size() >= w.limit) return _URC_END_OF_STACK;
        const auto ip = ::_Unwind_GetIP(context);
        if (ip == 0) return _URC_END_OF_STACK;
        w.frames.push_back(reinterpret_cast<void*>(ip));
        return _URC_NO_REASON;
      },
      &walk);
  return std::move(walk.frames);
}

std::vector<std::string> callStackLines(std::span<void* const> addresses) {
  std::vector<std::string> lines;
  lines.reserve(addresses.size());
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    const auto address = reinterpret_cast<std::uintptr_t>(addresses[index]);
    Dl_info info{};
    // A return address may be the first byte after a call that never
    // returns, which belongs to the next function: look up the byte before.
    const bool found = address != 0 && ::dladdr(reinterpret_cast<void*>(address - 1), &info) != 0;
    std::string symbol;
    std::uintptr_t offset = 0;
    if (found && info.dli_sname && info.dli_saddr) {
      symbol = callStackSymbolName(demangled(info.dli_sname));
      offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    } else if (found && info.dli_fbase) {
      symbol = imageName(info.dli_fname);
      offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    } else {
      symbol = "???";
    }
    const std::string image = found ? imageName(info.dli_fname) : "???";
    char head[96];
    std::snprintf(head, sizeof head, "%-4zu%-35s 0x%016llx ", index, image.c_str(),
                  static_cast<unsigned long long>(address));
    lines.push_back(head + symbol + " + " + std::to_string(offset));
  }
  return lines;
}

std::string callStackSymbolName(std::string_view name) {
  name = stripReturnType(stripParameterList(stripTrailingQualifiers(name)));
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ' && i > 0 && name[i - 1] == ',') continue;
    out.push_back(c == ' ' || c == '\t' || c == '\n' ? '_' : c);
  }
  return out;
}

}  // namespace platform

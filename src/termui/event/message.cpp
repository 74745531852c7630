/*
 * Provides the steady clock that stamps each Message when it is built, and the default name(),
 * which demangles the dynamic type's typeid name.
 */
#include "termui/event/message.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace termui {

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Message::Message() : time_(monotonic()) {}
Message::~Message() = default;

std::string Message::name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The buffer from the demangler is freed with std::free; when demangling fails (status not 0),
  // the mangled name is returned as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string full = (status == 0 && demangled) ? demangled.get() : mangled;
  return full;
}

}  // namespace termui

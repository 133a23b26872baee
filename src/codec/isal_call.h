// Every call into ISA-L goes through isal::call.
//
// The Windows calling convention has a function keep xmm6 to xmm15 for its
// caller; ISA-L 2.30's deflate, built for Windows (make -f Makefile.unx
// arch=mingw), returns with xmm8 to xmm14 changed, and the compiled code
// around it loses what it kept there (a loop's constants, a pointer to a
// thread's state). The empty asm statement below names those registers
// clobbered, so the compiler saves them before the call and restores them
// after it. Elsewhere (the System V convention of Linux) the caller keeps
// them already, and this costs nothing.
#pragma once

#include <type_traits>

namespace colbin::codec::isal {

inline void keepVectorRegisters() {
#if defined(__GNUC__) && defined(__x86_64__)
  asm volatile("" ::: "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

template <typename Function, typename... Args>
auto call(Function* function, Args... args) {
  if constexpr (std::is_void_v<decltype(function(args...))>) {
    function(args...);
    keepVectorRegisters();
  } else {
    auto result = function(args...);
    keepVectorRegisters();
    return result;
  }
}

}  // namespace colbin::codec::isal

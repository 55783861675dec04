#ifndef QLT507D_TESTS_ABI_VIRTUALSLOT_H
#define QLT507D_TESTS_ABI_VIRTUALSLOT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The vtable slot a pointer to a virtual member function names, or -1 for a non-virtual one.
// GCC encodes it by target: where function addresses may be odd (ARM Thumb) or the low bit is
// otherwise taken (MIPS), the virtual bit is in the adjustment word, adj = 2 * adjustment + 1,
// and ptr is the slot's byte offset; elsewhere (x86) ptr = 1 + the byte offset.
class VirtualSlot {
 public:
  template <typename F>
  static long Of(F member) {
    struct Rep {
      uintptr_t ptr;
      ptrdiff_t adj;
    } rep;
    static_assert(sizeof member == sizeof rep, "a pointer to member function is two words");
    std::memcpy(&rep, &member, sizeof rep);
#if defined(__mips__) || defined(__arm__) || defined(__aarch64__)
    if ((rep.adj & 1) == 0) return -1;
    return static_cast<long>(rep.ptr / sizeof(void*));
#else
    if ((rep.ptr & 1) == 0) return -1;
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
  }

  // The this-adjustment a pointer to member function carries.
  template <typename F>
  static ptrdiff_t Adjustment(F member) {
    struct Rep {
      uintptr_t ptr;
      ptrdiff_t adj;
    } rep;
    std::memcpy(&rep, &member, sizeof rep);
#if defined(__mips__) || defined(__arm__) || defined(__aarch64__)
    return rep.adj >> 1;
#else
    return rep.adj;
#endif
  }

  // The function in slot SLOT of OBJECT's vtable.
  static void* Entry(const void* object, long slot) {
    void* const* vtable;
    std::memcpy(&vtable, object, sizeof vtable);
    return vtable[slot];
  }
};

#endif

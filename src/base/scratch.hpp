// Scratch memory of one task: a few grow-only, 64-byte-aligned buffers that
// kernels borrow by slot number. A scan creates one per task and hands it to
// every kernel call the task makes, so scratch lives exactly as long as the
// work that needs it: nothing stays pinned to a thread after the call.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace tarnel {

class Scratch {
public:
    static constexpr std::size_t kSlots = 12;
    // Slots from kCallerSlot on belong to the code that owns the Scratch (a
    // scan driver); kernels it calls keep to the slots below.
    static constexpr std::size_t kCallerSlot = 10;
    static constexpr std::size_t kAlign = 64;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        for (Block& b : blocks_)
            if (b.p) ::operator delete(b.p, std::align_val_t{kAlign});
    }

    // At least n elements of T in slot `slot` (< kSlots), 64-byte aligned.
    // Contents are unspecified; earlier pointers to the slot are invalidated
    // when it grows. Distinct slots never alias.
    template <class T>
    T* get(std::size_t slot, std::size_t n) {
        Block& b = blocks_[slot];
        const std::size_t bytes = (n == 0 ? 1 : n) * sizeof(T);
        if (bytes > b.bytes) {
            void* p = ::operator new(bytes, std::align_val_t{kAlign});
            if (b.p) ::operator delete(b.p, std::align_val_t{kAlign});
            b.p = p;
            b.bytes = bytes;
        }
        return static_cast<T*>(b.p);
    }

private:
    struct Block {
        void* p = nullptr;
        std::size_t bytes = 0;
    };
    std::array<Block, kSlots> blocks_{};
};

}  // namespace tarnel

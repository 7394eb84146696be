// Comp2 data from outside: the size check and the decoder on any bytes; and our encoder's
// output decoding to its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "skin/comp2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Comp2State* state = nullptr;
    Comp2_CreateState(&state);
    uint32_t claimed = 0;
    if (Comp2_GetSize(data, static_cast<int64_t>(size), static_cast<int64_t>(size), &claimed)) {
        std::vector<uint8_t> out(claimed);
        Comp2_Decompress(state, data, static_cast<int64_t>(size), out.data(), claimed);
    }
    if (size > 0 && size <= 65536) {
        std::vector<uint8_t> packed;
        if (!Comp2_Compress(data, size, &packed)) std::abort();
        std::vector<uint8_t> back(size);
        if (!Comp2_Decompress(state, packed.data(), static_cast<int64_t>(packed.size()), back.data(),
                              static_cast<uint32_t>(size)) ||
            std::memcmp(back.data(), data, size) != 0) {
            std::abort();
        }
    }
    Comp2_DeleteState(&state);
    return 0;
}

// libFuzzer driver: built once per reader, with FUZZ_TARGET naming its entry point.
#include <cstdio>
#include <cstdlib>

#include "entry_points.h"

#ifndef FUZZ_TARGET
#error "FUZZ_TARGET names the entry point of fuzz/entry_points.h to drive"
#endif

// libFuzzer calls it by name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (const char *fault = fuzz::FUZZ_TARGET(data, size)) {
        fprintf(stderr, "fuzz: %s\n", fault);
        abort();
    }
    return 0;
}

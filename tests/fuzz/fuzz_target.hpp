// The entry point every fuzz target defines, in the form libFuzzer and AFL++ also call. A
// target aborts when it meets a fault; any other input returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

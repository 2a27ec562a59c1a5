// A test build's operation entry points: each records that it was called,
// with its arguments, and returns a status the test chooses.
#pragma once

#include <string>
#include <vector>

#include "zivoved_A.h"

struct EntryCall {
    std::string name;
    const murv_native_plan_config* config;
    murv_native_plan_config config_copy;
    const murv_native_buffer_set* buffers;
    const murv_native_storage* storage;
    const murv_native_workspace* workspace;
};

// Calls since the last clear, in order.
std::vector<EntryCall>& recorded_calls();
// Status every recording entry point returns.
void set_entry_status(murv_native_status status);

// malloc/free calls seen in the test executable since the last reset, and a
// switch that makes malloc fail.
struct AllocationCounter {
    static void reset();
    static long mallocs();
    static long frees();
    static void fail_next_mallocs(bool fail);
};

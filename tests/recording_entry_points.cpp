/*
 * Implements the test build's entry points. Each generated function forwards its stringized name
 * and arguments to record(), which appends an EntryCall, with a copy of the config when one is
 * given, to a file-level list and returns the status last set. The same file wraps malloc and
 * free, counting calls and optionally making malloc return null. All this state is shared by every
 * entry point and persists until the test clears the list or resets the counters.
 */
#include "recording_entry_points.hpp"

#include <cstddef>
#include <cstring>

namespace {

std::vector<EntryCall> g_calls;
murv_native_status g_status = MURV_NATIVE_OK;
long g_mallocs = 0;
long g_frees = 0;
bool g_fail_malloc = false;

murv_native_status record(const char* name, MURV_ENTRY_POINT_PARAMS) {
    EntryCall call{name, config, {}, buffers, storage, workspace};
    // The copy keeps the config's contents for inspection after the caller changes or frees its
    // struct.
    if (config != nullptr) std::memcpy(&call.config_copy, config, sizeof call.config_copy);
    g_calls.push_back(call);
    return g_status;
}

}  // namespace

std::vector<EntryCall>& recorded_calls() { return g_calls; }
void set_entry_status(murv_native_status status) { g_status = status; }

void AllocationCounter::reset() { g_mallocs = g_frees = 0; }
long AllocationCounter::mallocs() { return g_mallocs; }
long AllocationCounter::frees() { return g_frees; }
void AllocationCounter::fail_next_mallocs(bool fail) { g_fail_malloc = fail; }

// Linked with --wrap=malloc and --wrap=free.
extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* p);
extern "C" void* __wrap_malloc(std::size_t size) {
    ++g_mallocs;
    // While failure is switched on, every malloc returns null, but each one is still counted.
    return g_fail_malloc ? nullptr : __real_malloc(size);
}
extern "C" void __wrap_free(void* p) {
    // free(nullptr) is not counted, so the count matches only real releases.
    if (p != nullptr) ++g_frees;
    __real_free(p);
}

// The two-level macro expands MURV_ENTRY_POINT_NAME before stringizing, so the recorded name is
// the function's real name.
#define MURV_STRING(x) MURV_STRING_(x)
#define MURV_STRING_(x) #x
#define MURV_RECORDING_ENTRY_POINT(family, accuracy, type, role)                             \
    extern "C" murv_native_status MURV_ENTRY_POINT_NAME(family, accuracy, type, role)(       \
        MURV_ENTRY_POINT_PARAMS) {                                                           \
        return record(MURV_STRING(MURV_ENTRY_POINT_NAME(family, accuracy, type, role)),      \
                      config, buffers, storage, workspace);                                  \
    }

// Defines one recording function for each entry point that MURV_FOR_EACH_ENTRY_POINT lists.
MURV_FOR_EACH_ENTRY_POINT(MURV_RECORDING_ENTRY_POINT)

// The header every native record begins with: the ABI version and the size
// of the record the caller built. One check for plans, requirements and
// execution alike; a header the caller must fill in before the library
// writes a record.
#pragma once

#include <cstdint>

#include "zivoved_A.h"

namespace murv {

template <typename R>
bool header_is(const R& record) {
    return record.abi_version == MURV_NATIVE_ABI_VERSION && record.struct_size == static_cast<int32_t>(sizeof(R));
}

template <typename R>
void fill_header(R& record) {
    record.abi_version = MURV_NATIVE_ABI_VERSION;
    record.struct_size = static_cast<int32_t>(sizeof(R));
}

}  // namespace murv

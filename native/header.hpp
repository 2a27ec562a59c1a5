// The header every native record begins with: the ABI version and the size
// of the record as its writer built it. One check of a caller's record for
// plans, requirements and execution alike, and the filling of the header of
// a record the library builds for its own calls.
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
